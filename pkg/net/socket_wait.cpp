#include "pkg/net/socket_wait.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace netx {
namespace {

constexpr uint32_t kSocketTag = 0;
constexpr uint32_t kKickTag = 1;

int MillisUntil(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace

SocketWait::SocketWait(int socket_fd)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), socket_fd_(socket_fd) {
  if (!epoll_) {
    status_ = errors::Fail(errors::Error::FromErrno("epoll_create1", "", errno));
    return;
  }
  epoll_event socket_ready{.events = EPOLLIN, .data = {.u32 = kSocketTag}};
  epoll_event kicked{.events = EPOLLIN, .data = {.u32 = kKickTag}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket_fd, &socket_ready) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, kick_.fd(), &kicked) != 0) {
    status_ = errors::Fail(errors::Error::FromErrno("epoll_ctl", "", errno));
  }
}

errors::Status SocketWait::Resume() {
  // Modifying the entry polls the socket: bytes already there wake a
  // thread waiting here.
  return Watch(EPOLLIN);
}

errors::Status SocketWait::Watch(uint32_t events) {
  if (!status_) return status_;
  epoll_event socket_ready{.events = events, .data = {.u32 = kSocketTag}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_fd_, &socket_ready) != 0) {
    return errors::Fail(errors::Error::FromErrno("epoll_ctl", "", errno));
  }
  return {};
}

errors::Result<bool> SocketWait::Wait(Deadline deadline) {
  if (!status_) return errors::Fail(status_.error());
  for (;;) {
    epoll_event ready[2];
    int n = ::epoll_wait(epoll_.get(), ready, 2, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("epoll_wait", "", errno));
    }
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u32 == kKickTag) kick_.Clear();
    }
    if (n > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace netx
