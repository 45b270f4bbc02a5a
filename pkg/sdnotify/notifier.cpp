#include "pkg/sdnotify/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace sdnotify {
namespace {

void Send(const char* state) {
  ::sd_notify(0, state);
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  Notifier n;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  n.enabled_ = socket != nullptr && socket[0] != '\0';
  if (!n.enabled_) return n;
  uint64_t usec = 0;
  // Checks WATCHDOG_PID against this process, so a child never feeds its
  // parent's watchdog.
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    n.watchdog_ = std::chrono::microseconds(usec);
  }
  return n;
}

void Notifier::Ready() const {
  if (enabled_) Send("READY=1");
}

void Notifier::Status(std::string_view text) const {
  if (!enabled_) return;
  std::string line = "STATUS=";
  for (char c : text) line.push_back(c == '\n' ? ' ' : c);
  Send(line.c_str());
}

void Notifier::Watchdog() const {
  if (enabled_ && watchdog_) Send("WATCHDOG=1");
}

}  // namespace sdnotify
