#include "common/health/daemon_state.h"

namespace health {
namespace {

template <size_t N>
std::array<uint64_t, N> Load(const std::array<std::atomic<uint64_t>, N>& from) {
  std::array<uint64_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = from[i].load(std::memory_order_relaxed);
  return out;
}

template <size_t N>
uint64_t Sum(const std::array<uint64_t, N>& values) {
  uint64_t total = 0;
  for (uint64_t v : values) total += v;
  return total;
}

}  // namespace

std::string_view StcStateName(StcState s) {
  switch (s) {
    case StcState::kConnecting:
      return "connecting";
    case StcState::kLinked:
      return "linked";
    case StcState::kBroken:
      return "broken";
  }
  return "unknown";
}

std::string_view AmiStateName(AmiState s) {
  switch (s) {
    case AmiState::kConnecting:
      return "connecting";
    case AmiState::kLoggedIn:
      return "logged_in";
    case AmiState::kDisconnected:
      return "disconnected";
    case AmiState::kRefused:
      return "refused";
  }
  return "unknown";
}

std::string_view DbStateName(DbState s) {
  switch (s) {
    case DbState::kUnknown:
      return "unknown";
    case DbState::kOk:
      return "ok";
    case DbState::kFailing:
      return "failing";
  }
  return "unknown";
}

std::string_view FrameTypeName(FrameType t) {
  switch (t) {
    case FrameType::kHeartbeat:
      return "heartbeat";
    case FrameType::kAlarmStatus:
      return "alarm_status";
    case FrameType::kConsole:
      return "console";
  }
  return "unknown";
}

uint64_t Snapshot::TotalCommands() const {
  return Sum(commands);
}

uint64_t Snapshot::TotalReports() const {
  return Sum(alarm_reports);
}

void DaemonState::AmiLoggedIn() {
  if (ami_ever_logged_in_.exchange(true, kOrder)) Bump(ami_reconnects_);
  ami_.store(AmiState::kLoggedIn, kOrder);
}

void DaemonState::AmiLost() {
  AmiState now = ami_.load(kOrder);
  while (now != AmiState::kRefused &&
         !ami_.compare_exchange_weak(now, AmiState::kDisconnected, kOrder)) {
  }
}

void DaemonState::DbResult(bool ok) {
  if (!ok) Bump(db_errors_);
  db_.store(ok ? DbState::kOk : DbState::kFailing, kOrder);
}

void DaemonState::AlarmReported(std::string_view status_word) {
  size_t i = 0;
  while (i + 1 < kAlarmStatuses.size() && kAlarmStatuses[i] != status_word) ++i;
  Bump(alarm_reports_[i]);
}

Snapshot DaemonState::Read() const {
  Snapshot s;
  s.stc = stc_.load(kOrder);
  s.ami = ami_.load(kOrder);
  s.db = db_.load(kOrder);
  s.frames_sent = Load(frames_sent_);
  s.frames_failed = Load(frames_failed_);
  s.commands = Load(commands_);
  s.alarm_reports = Load(alarm_reports_);
  s.ami_reconnects = ami_reconnects_.load(kOrder);
  s.action_timeouts = action_timeouts_.load(kOrder);
  s.db_errors = db_errors_.load(kOrder);
  s.log_write_failures = log_write_failures_.load(kOrder);
  s.bridges = bridges_.load(kOrder);
  return s;
}

}  // namespace health
