#include "pkg/sdnotify/notifier.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/net/fd.h"

namespace sdnotify {
namespace {

// libsystemd, loaded only when a service manager listens: a daemon
// started without one maps none of it (nor what it pulls in). Only its
// reading of the watchdog's settings is used; the sending is our own.
struct Library {
  decltype(&::sd_watchdog_enabled) watchdog_enabled = nullptr;
};

const Library& Load() {
  static const Library lib = [] {
    Library l;
    // Never closed: the process keeps notifying until it ends.
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return l;
    l.watchdog_enabled =
        reinterpret_cast<decltype(&::sd_watchdog_enabled)>(::dlsym(handle, "sd_watchdog_enabled"));
    return l;
  }();
  return lib;
}

// The socket's address: a path, or "@name" in the abstract namespace.
bool AddressOf(const std::string& name, sockaddr_un& addr, socklen_t& length) {
  if (name.empty() || (name[0] != '/' && name[0] != '@')) return false;
  if (name.size() >= sizeof addr.sun_path) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return true;
}

// One datagram, never waiting: a manager whose queue is full, or that is
// gone, loses the notification rather than holding the sender (the signal
// wait among them). The next status line or keep-alive follows soon.
void Send(const std::string& socket, std::string_view state) {
  sockaddr_un addr;
  socklen_t length = 0;
  if (!AddressOf(socket, addr, length)) return;
  netx::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return;
  [[maybe_unused]] ssize_t sent =
      ::sendto(fd.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), length);
}

}  // namespace

Notifier Notifier::FromEnvironment() {
  Notifier n;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  sockaddr_un addr;
  socklen_t length = 0;
  n.enabled_ = socket != nullptr && AddressOf(socket, addr, length);
  if (!n.enabled_) return n;
  n.socket_ = socket;
  uint64_t usec = 0;
  // Checks WATCHDOG_PID against this process, so a child never feeds its
  // parent's watchdog.
  if (Load().watchdog_enabled != nullptr && Load().watchdog_enabled(0, &usec) > 0 && usec > 0) {
    n.watchdog_ = std::chrono::microseconds(usec);
  }
  return n;
}

void Notifier::Ready() const {
  if (enabled_) Send(socket_, "READY=1");
}

void Notifier::Status(std::string_view text) const {
  if (!enabled_) return;
  std::string line = "STATUS=";
  for (char c : text) line.push_back(c == '\n' ? ' ' : c);
  Send(socket_, line);
}

void Notifier::Watchdog() const {
  if (enabled_ && watchdog_) Send(socket_, "WATCHDOG=1");
}

}  // namespace sdnotify
