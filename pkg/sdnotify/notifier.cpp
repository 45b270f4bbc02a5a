#include "pkg/sdnotify/notifier.h"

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
// wait among them). The next keep-alive follows soon, and a status line
// that found no room is sent again.
// (sd_notify waits for room in the manager's queue.)
bool Send(const std::string& socket, std::string_view state) {
  sockaddr_un addr;
  socklen_t length = 0;
  if (!AddressOf(socket, addr, length)) return false;
  netx::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), length);
  return sent == static_cast<ssize_t>(state.size());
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
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    n.watchdog_ = std::chrono::microseconds(usec);
  }
  return n;
}

void Notifier::Ready() const {
  if (enabled_) Send(socket_, "READY=1");
}

bool Notifier::Status(std::string_view text) const {
  if (!enabled_) return false;
  std::string line = "STATUS=";
  for (char c : text) line.push_back(c == '\n' ? ' ' : c);
  return Send(socket_, line);
}

void Notifier::Watchdog() const {
  if (enabled_ && watchdog_) Send(socket_, "WATCHDOG=1");
}

}  // namespace sdnotify
