// What a running daemon knows of itself: the state of each link and
// counters of what went through it. Start-up makes one and hands it to the
// parts that bump it; the status line and the metrics read snapshots.
// Every member is a relaxed atomic: bumping costs a few nanoseconds and
// never takes a lock on a hot path.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace health {

// The STC link of gateway, the console link of bridgewatch.
enum class StcState : uint8_t {
  kConnecting,  // not opened yet
  kLinked,
  kBroken,  // closed or failed after it was open; only a restart reopens it
};

enum class AmiState : uint8_t {
  kConnecting,  // no login yet
  kLoggedIn,
  kDisconnected,  // lost; the client tries again
  kRefused,       // the PBX refused the login; the client tries no more
};

enum class DbState : uint8_t {
  kUnknown,  // nothing asked yet
  kOk,       // the last statement went through
  kFailing,  // the last statement failed
};

// Frames a daemon writes to its STC link.
enum class FrameType : uint8_t { kHeartbeat, kAlarmStatus, kConsole };
inline constexpr size_t kFrameTypes = 3;

// The status words of alarm reports; anything else counts as "other".
inline constexpr std::array<std::string_view, 6> kAlarmStatuses = {
    "Idle", "dial", "queue", "connect", "Unavailable", "other"};

// The actions a daemon sends, by their Action header in any letter case;
// anything else counts as "other".
inline constexpr std::array<std::string_view, 5> kActions = {"CoreShowChannels", "Hangup",
                                                             "Originate", "Redirect", "other"};

// What became of an action: answered with success (or a list), answered
// with Response: Error or not sent at all, or not answered in time.
enum class ActionResult : uint8_t { kOk, kError, kTimeout };
inline constexpr size_t kActionResults = 3;

// Why an alarm report could not be made: the extension names no unit a
// frame can carry, the database lookup failed, the STC link did not take
// the frame.
enum class ReportFailure : uint8_t { kUnknownUnit, kLookupFailed, kLinkDown };
inline constexpr size_t kReportFailures = 3;

// The words of the status line, as the metrics' state labels use them
// (an underscore for a blank): gateway's STC link "broken", bridgewatch's
// console link "closed" (it also closes when its input ends).
std::string_view StcStateName(StcState s);      // "connecting", "linked", "broken"
std::string_view ConsoleStateName(StcState s);  // "connecting", "linked", "closed"
std::string_view AmiStateName(AmiState s);  // "connecting", "logged_in", "disconnected", "refused"
std::string_view DbStateName(DbState s);    // "not_used", "ok", "failing"
std::string_view FrameTypeName(FrameType t);        // "heartbeat", "alarm_status", "console"
std::string_view ActionResultName(ActionResult r);  // "ok", "error", "timeout"
// "unknown_unit", "lookup_failed", "link_down"
std::string_view ReportFailureName(ReportFailure f);

struct Snapshot {
  StcState stc = StcState::kConnecting;
  AmiState ami = AmiState::kConnecting;
  DbState db = DbState::kUnknown;
  std::array<uint64_t, kFrameTypes> frames_sent{};
  std::array<uint64_t, kFrameTypes> frames_failed{};
  std::array<uint64_t, 256> commands{};  // by message ID
  std::array<uint64_t, kAlarmStatuses.size()> alarm_reports{};
  std::array<std::array<uint64_t, kActionResults>, kActions.size()> actions{};
  std::array<uint64_t, kReportFailures> report_failures{};
  uint64_t ami_reconnects = 0;
  // gateway's STC link, when it is dialled again: breaks after it was open,
  // those soon after opening, and whether they keep coming so.
  uint64_t stc_breaks = 0;
  uint64_t stc_short_breaks = 0;
  bool stc_flapping = false;
  uint64_t action_timeouts = 0;
  uint64_t db_errors = 0;
  uint64_t log_write_failures = 0;
  uint64_t bridges = 0;
  // When the PBX's TLS certificate stops being valid, since the epoch, as
  // of the last verified handshake; 0 on a plain link or before one.
  int64_t ami_tls_not_after = 0;

  double start_time_seconds = 0;  // when the process started, since the epoch

  uint64_t TotalCommands() const;
  uint64_t TotalReports() const;
  // Actions answered with an error, not sent, or not answered in time.
  uint64_t FailedActions() const;
};

class DaemonState {
 public:
  DaemonState();
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  void SetStc(StcState s) { stc_.store(s, kOrder); }
  // A node of a pair: where its role is read (pair_role.h). Set once at
  // start-up, before the tasks that read it start; empty without a pair.
  void SetPairRoleFile(std::string file) { pair_role_file_ = std::move(file); }
  const std::string& pair_role_file() const { return pair_role_file_; }
  // Logged in: a login after the first one counts as a reconnect.
  void AmiLoggedIn();
  void SetAmi(AmiState s) { ami_.store(s, kOrder); }
  // The STC link broke after it was open; `soon` when within a few seconds
  // of opening.
  void StcLinkBroke(bool soon) {
    Bump(stc_breaks_);
    if (soon) Bump(stc_short_breaks_);
  }
  void SetStcFlapping(bool flapping) { stc_flapping_.store(flapping, kOrder); }
  // The connection is gone; a refused login stays refused, since the
  // client tries no more after one.
  void AmiLost();
  // One statement's outcome; a failure is counted.
  void DbResult(bool ok);

  void FrameSent(FrameType t) { Bump(frames_sent_[Index(t)]); }
  void FrameFailed(FrameType t) { Bump(frames_failed_[Index(t)]); }
  void CommandReceived(uint8_t message_id) { Bump(commands_[message_id]); }
  void AlarmReported(std::string_view status_word);
  void ActionTimedOut() { Bump(action_timeouts_); }
  // `action` is the action's Action header.
  void ActionDone(std::string_view action, ActionResult result);
  void ReportFailed(ReportFailure why) { Bump(report_failures_[static_cast<size_t>(why)]); }
  void LogWriteFailed() { Bump(log_write_failures_); }
  void SetBridges(size_t n) { bridges_.store(n, kOrder); }
  void SetAmiTlsNotAfter(int64_t unix_seconds) { ami_tls_not_after_.store(unix_seconds, kOrder); }

  Snapshot Read() const;

 private:
  static constexpr std::memory_order kOrder = std::memory_order_relaxed;
  static void Bump(std::atomic<uint64_t>& c) { c.fetch_add(1, kOrder); }
  static size_t Index(FrameType t) { return static_cast<size_t>(t); }

  std::atomic<StcState> stc_{StcState::kConnecting};
  std::atomic<AmiState> ami_{AmiState::kConnecting};
  std::atomic<DbState> db_{DbState::kUnknown};
  std::atomic<bool> ami_ever_logged_in_{false};
  std::array<std::atomic<uint64_t>, kFrameTypes> frames_sent_{};
  std::array<std::atomic<uint64_t>, kFrameTypes> frames_failed_{};
  std::array<std::atomic<uint64_t>, 256> commands_{};
  std::array<std::atomic<uint64_t>, kAlarmStatuses.size()> alarm_reports_{};
  std::array<std::array<std::atomic<uint64_t>, kActionResults>, kActions.size()> actions_{};
  std::array<std::atomic<uint64_t>, kReportFailures> report_failures_{};
  std::atomic<uint64_t> ami_reconnects_{0};
  std::atomic<uint64_t> stc_breaks_{0};
  std::atomic<uint64_t> stc_short_breaks_{0};
  std::atomic<bool> stc_flapping_{false};
  std::atomic<uint64_t> action_timeouts_{0};
  std::atomic<uint64_t> db_errors_{0};
  std::atomic<uint64_t> log_write_failures_{0};
  std::atomic<uint64_t> bridges_{0};
  std::atomic<int64_t> ami_tls_not_after_{0};
  const double start_time_seconds_;
  std::string pair_role_file_;
};

}  // namespace health
