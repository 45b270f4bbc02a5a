#include "pkg/sdnotify/notifier.h"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace sdnotify {
namespace {

// libsystemd, loaded only when a service manager listens: a daemon
// started without one maps none of it (nor what it pulls in).
struct Library {
  decltype(&::sd_notify) notify = nullptr;
  decltype(&::sd_watchdog_enabled) watchdog_enabled = nullptr;
};

const Library& Load() {
  static const Library lib = [] {
    Library l;
    // Never closed: the process keeps notifying until it ends.
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return l;
    l.notify = reinterpret_cast<decltype(&::sd_notify)>(::dlsym(handle, "sd_notify"));
    l.watchdog_enabled =
        reinterpret_cast<decltype(&::sd_watchdog_enabled)>(::dlsym(handle, "sd_watchdog_enabled"));
    return l;
  }();
  return lib;
}

void Send(const char* state) {
  if (auto notify = Load().notify) notify(0, state);
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  Notifier n;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  n.enabled_ = socket != nullptr && socket[0] != '\0' && Load().notify != nullptr;
  if (!n.enabled_) return n;
  uint64_t usec = 0;
  // Checks WATCHDOG_PID against this process, so a child never feeds its
  // parent's watchdog.
  if (Load().watchdog_enabled != nullptr && Load().watchdog_enabled(0, &usec) > 0 && usec > 0) {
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
