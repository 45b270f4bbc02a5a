/*
 * Waits on a socket through a private epoll set that also holds an eventfd, so a kick can end the
 * wait. The constructor registers both and keeps a failure in status_, which Wait returns before
 * it touches epoll. Wait resets a kick but does not read the socket: the registration is
 * level-triggered, so bytes left unread end the next wait at once.
 */
#include "pkg/net/exclusive_wait.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace netx {
namespace {

int MillisUntil(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

}  // namespace

ExclusiveWait::ExclusiveWait(int socket_fd) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) {
    status_ = errors::Fail(errors::Error::FromErrno("epoll_create1", "", errno));
    return;
  }
  // The number in data tells the two sources apart in Wait: 0 for the socket, 1 for the kick.
  epoll_event socket_ready{.events = EPOLLIN | EPOLLEXCLUSIVE, .data = {.u32 = 0}};
  epoll_event kicked{.events = EPOLLIN, .data = {.u32 = 1}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket_fd, &socket_ready) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, kick_.fd(), &kicked) != 0) {
    status_ = errors::Fail(errors::Error::FromErrno("epoll_ctl", "", errno));
  }
}

errors::Result<bool> ExclusiveWait::Wait(Deadline deadline) {
  if (!status_) return errors::Fail(status_.error());
  for (;;) {
    epoll_event ready[2];
    int n = ::epoll_wait(epoll_.get(), ready, 2, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("epoll_wait", "", errno));
    }
    for (int i = 0; i < n; ++i) {
      // A kick that arrives together with bytes is cleared too, so one true can stand for both.
      if (ready[i].data.u32 == 1) kick_.Clear();
    }
    if (n > 0) return true;
    // Zero events may also mean that the capped timeout ran out, so the clock decides.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace netx
