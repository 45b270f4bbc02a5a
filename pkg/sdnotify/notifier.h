// The service manager's notification socket: readiness, a status line and
// watchdog keep-alives, each one datagram sent without waiting (a manager
// that does not read loses it; the caller never blocks). Without
// NOTIFY_SOCKET in the environment every call does nothing, so a daemon
// started by hand or by a plain unit behaves as before.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sdnotify {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once.
  static Notifier FromEnvironment();
  // One that never sends (tests, --check).
  Notifier() = default;

  // A service manager listens.
  bool enabled() const { return enabled_; }
  // The interval WatchdogSec= asks for, when it asks this process.
  std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

  void Ready() const;
  // One line; a newline in `text` would start a new assignment, so it is
  // replaced by a blank. False when the manager's queue had no room (or it
  // is gone, or none listens): the caller may send it again later.
  bool Status(std::string_view text) const;
  void Watchdog() const;

 private:
  bool enabled_ = false;
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace sdnotify
