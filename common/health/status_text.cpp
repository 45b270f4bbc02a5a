/*
 * Words a daemon's state from a snapshot alone, without touching the live counters. Each part
 * function covers one link or count, and the two public functions join the parts in a fixed order.
 * Counts go through Count, which groups their digits and picks the singular or plural.
 */
#include "common/health/status_text.h"

#include <fmt/format.h>

namespace health {
namespace {

constexpr const char* kSep = " · ";

std::string Count(uint64_t n, const char* one, const char* many) {
  return Thousands(n) + " " + (n == 1 ? one : many);
}

// `broken` says what a closed link means for the daemon.
std::string LinkPart(const char* name, StcState s, const char* broken) {
  switch (s) {
    case StcState::kConnecting:
      return fmt::format("{} connecting", name);
    case StcState::kLinked:
      return fmt::format("{} linked", name);
    case StcState::kBroken:
      return fmt::format("{} {}", name, broken);
  }
  // Reached only by a value outside the enum, since the switch returns for each state.
  return name;
}

std::string AmiPart(const Snapshot& s) {
  std::string text;
  switch (s.ami) {
    case AmiState::kConnecting:
      text = "AMI connecting";
      break;
    case AmiState::kLoggedIn:
      text = "AMI logged in";
      break;
    case AmiState::kDisconnected:
      text = "AMI disconnected, retrying";
      break;
    case AmiState::kRefused:
      text = "AMI login refused, not retrying";
      break;
  }
  // The count stays in view whatever the link's state is now, so a lost link still shows its
  // earlier reconnects.
  if (s.ami_reconnects > 0) {
    text += " (" + Count(s.ami_reconnects, "reconnect", "reconnects") + ")";
  }
  return text;
}

std::string DbPart(const Snapshot& s) {
  switch (s.db) {
    case DbState::kUnknown:
      return "database not used yet";
    case DbState::kOk:
      // Past errors stay shown after recovery: one failure and then a success reads "database ok
      // (1 error)".
      return s.db_errors == 0 ? "database ok"
                              : "database ok (" + Count(s.db_errors, "error", "errors") + ")";
    case DbState::kFailing:
      return "database failing (" + Count(s.db_errors, "error", "errors") + ")";
  }
  return "database";
}

// Shown once an action has failed.
std::string FailedActionsPart(const Snapshot& s) {
  uint64_t failed = s.FailedActions();
  // The part brings its own comma, so the caller can append it whether or not anything failed.
  if (failed == 0) return "";
  return ", " + Count(failed, "failed action", "failed actions");
}

}  // namespace

std::string Thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits is left: for 1234 that is at i =
    // 1, with 3 left. At i = 0 of 123456 six are left, and the first test keeps a leading comma
    // out.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string GatewayStatus(const Snapshot& s) {
  return LinkPart("STC", s.stc, "link broken") + kSep + AmiPart(s) + kSep + DbPart(s) + kSep +
         Count(s.TotalReports(), "report", "reports") + ", " +
         Count(s.TotalCommands(), "command", "commands") + FailedActionsPart(s);
}

std::string BridgewatchStatus(const Snapshot& s) {
  // The console link also closes when its input ends (a service has none).
  return LinkPart("console", s.stc, "closed") + kSep + AmiPart(s) + kSep +
         Count(s.bridges, "bridge", "bridges");
}

}  // namespace health
