/*
 * Keeps the daemon's live state and counters in atomics, and names the states for output. Event
 * methods such as AmiLoggedIn, DbResult and ActionDone each update their own few values, and Read
 * copies them all into a plain Snapshot, whose totals are then summed without touching the
 * atomics. No lock is taken in the code here, so values read together may come from slightly
 * different moments. The name functions answer "unknown" for a value outside their enum.
 */
#include "common/health/daemon_state.h"

#include <strings.h>

#include <chrono>

namespace health {
namespace {

// Copies counters one by one. Relaxed order is enough for a plain count: each value is read whole,
// but no order between them is promised.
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

// Differs from StcStateName in one word: a broken link is "closed" here. The other states share
// their names, so a change there shows in both.
std::string_view ConsoleStateName(StcState s) {
  return s == StcState::kBroken ? "closed" : StcStateName(s);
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

// The unknown state reads as "not_used". DbResult sets only the other two, so once a result is
// recorded this name does not come back through it.
std::string_view DbStateName(DbState s) {
  switch (s) {
    case DbState::kUnknown:
      return "not_used";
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

std::string_view ActionResultName(ActionResult r) {
  switch (r) {
    case ActionResult::kOk:
      return "ok";
    case ActionResult::kError:
      return "error";
    case ActionResult::kTimeout:
      return "timeout";
  }
  return "unknown";
}

std::string_view ReportFailureName(ReportFailure f) {
  switch (f) {
    case ReportFailure::kUnknownUnit:
      return "unknown_unit";
    case ReportFailure::kLookupFailed:
      return "lookup_failed";
    case ReportFailure::kLinkDown:
      return "link_down";
  }
  return "unknown";
}

// Errors and timeouts over all actions. One action with 2 errors and another with 1 timeout give
// 3; successes are left out.
uint64_t Snapshot::FailedActions() const {
  uint64_t total = 0;
  for (const auto& by_result : actions) {
    total += by_result[static_cast<size_t>(ActionResult::kError)] +
             by_result[static_cast<size_t>(ActionResult::kTimeout)];
  }
  return total;
}

uint64_t Snapshot::TotalCommands() const {
  return Sum(commands);
}

uint64_t Snapshot::TotalReports() const {
  return Sum(alarm_reports);
}

// Made once by start-up, as the process starts: its time stands for the
// process's.
DaemonState::DaemonState()
    : start_time_seconds_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

// Counts a result under its action's name, in any letter case. The loop stops at the last slot
// without comparing it, so a name that matches none of the earlier ones is counted there and the
// index stays in range.
void DaemonState::ActionDone(std::string_view action, ActionResult result) {
  size_t i = 0;
  // Lengths are compared first: the text compare covers only the action's length, so a shorter
  // name would otherwise match a longer one it begins.
  while (i + 1 < kActions.size() &&
         (kActions[i].size() != action.size() ||
          ::strncasecmp(kActions[i].data(), action.data(), action.size()) != 0)) {
    ++i;
  }
  Bump(actions_[i][static_cast<size_t>(result)]);
}

void DaemonState::AmiLoggedIn() {
  // The exchange returns the old flag, false only at the first login. Three logins thus count as
  // two reconnects, and two threads cannot both be taken for the first.
  if (ami_ever_logged_in_.exchange(true, kOrder)) Bump(ami_reconnects_);
  ami_.store(AmiState::kLoggedIn, kOrder);
}

// Marks the link as lost unless the login was refused: that state is kept, so the reason is not
// hidden by the disconnect that follows it.
void DaemonState::AmiLost() {
  AmiState now = ami_.load(kOrder);
  // A failed exchange puts the current state into now, so the test for a refusal is repeated on
  // fresh data. A plain store could overwrite a refusal that arrived since the load.
  while (now != AmiState::kRefused &&
         !ami_.compare_exchange_weak(now, AmiState::kDisconnected, kOrder)) {
  }
}

void DaemonState::DbResult(bool ok) {
  // The error count only grows, while the state follows the latest result: a success after a
  // failure shows ok again.
  if (!ok) Bump(db_errors_);
  db_.store(ok ? DbState::kOk : DbState::kFailing, kOrder);
}

// Finds the slot by exact word, letter case included. As with actions, the last slot takes
// whatever matches no earlier one.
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
  // The action counters are a table of action by result, so they are copied row by row.
  for (size_t i = 0; i < kActions.size(); ++i) s.actions[i] = Load(actions_[i]);
  s.report_failures = Load(report_failures_);
  s.start_time_seconds = start_time_seconds_;
  s.ami_reconnects = ami_reconnects_.load(kOrder);
  s.ami_tls_not_after = ami_tls_not_after_.load(kOrder);
  s.stc_breaks = stc_breaks_.load(kOrder);
  s.stc_short_breaks = stc_short_breaks_.load(kOrder);
  s.stc_flapping = stc_flapping_.load(kOrder);
  s.action_timeouts = action_timeouts_.load(kOrder);
  s.db_errors = db_errors_.load(kOrder);
  s.log_write_failures = log_write_failures_.load(kOrder);
  s.bridges = bridges_.load(kOrder);
  return s;
}

}  // namespace health
