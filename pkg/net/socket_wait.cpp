/*
 * Puts the socket, the kick and the timer into one level-triggered epoll instance and tells them
 * apart by a tag in the event data. Wait sleeps there without a timeout: the kick or the socket
 * ends it with true, while the timer only sends it round the loop to look at the clock again. A
 * failure in the constructor stays in status_, which Wait and Watch return before touching epoll.
 */
#include "pkg/net/socket_wait.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace netx {
namespace {

constexpr uint32_t kSocketTag = 0;
constexpr uint32_t kKickTag = 1;
constexpr uint32_t kTimerTag = 2;

}  // namespace

SocketWait::SocketWait(int socket_fd)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      socket_fd_(socket_fd),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!epoll_ || !timer_) {
    status_ = errors::Fail(
        errors::Error::FromErrno(epoll_ ? "timerfd_create" : "epoll_create1", "", errno));
    return;
  }
  epoll_event socket_ready{.events = EPOLLIN, .data = {.u32 = kSocketTag}};
  epoll_event kicked{.events = EPOLLIN, .data = {.u32 = kKickTag}};
  epoll_event timed_out{.events = EPOLLIN, .data = {.u32 = kTimerTag}};
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket_fd, &socket_ready) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, kick_.fd(), &kicked) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &timed_out) != 0) {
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

// An earlier or equal setting is left alone, since going off too soon only costs Wait one more
// turn. Armed for 100 ms and asked for 300 ms, the timer fires at 100, Wait finds the deadline
// still ahead and arms it for 300.
errors::Status SocketWait::ArmBy(Deadline deadline) {
  if (deadline == Deadline::max() || (armed_for_ && *armed_for_ <= deadline)) return {};
  const itimerspec at{.it_interval = {}, .it_value = MonotonicTimespec(deadline)};
  if (::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
    return errors::Fail(errors::Error::FromErrno("timerfd_settime", "", errno));
  }
  armed_for_ = deadline;
  return {};
}

errors::Result<bool> SocketWait::Wait(Deadline deadline) {
  if (!status_) return errors::Fail(status_.error());
  for (;;) {
    // Once due, one look that does not wait: what is there still counts.
    const bool due = std::chrono::steady_clock::now() >= deadline;
    if (!due) {
      if (auto armed = ArmBy(deadline); !armed) return errors::Fail(armed.error());
    }
    epoll_event ready[3];
    int n = ::epoll_wait(epoll_.get(), ready, 3, due ? 0 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("epoll_wait", "", errno));
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      switch (ready[i].data.u32) {
        case kKickTag:
          // Left set, the kick would stay readable and end the next wait too.
          kick_.Clear();
          woken = true;
          break;
        case kTimerTag: {
          uint64_t expirations;
          // Reading takes the expiry away; otherwise the timer would stay readable and the loop
          // would spin until the deadline.
          [[maybe_unused]] ssize_t got = ::read(timer_.get(), &expirations, sizeof expirations);
          armed_for_.reset();  // gone off: the next wait arms it again
          break;
        }
        default:
          // The socket's bytes are left for the caller to read, so a watching wait returns at once
          // again until they are taken.
          woken = true;
      }
    }
    if (woken) return true;
    if (due) return false;
  }
}

}  // namespace netx
