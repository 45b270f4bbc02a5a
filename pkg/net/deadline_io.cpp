#include "pkg/net/deadline_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace netx {
namespace {

using Clock = std::chrono::steady_clock;

int MillisUntil(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  // Rounds up: 0.4 ms left gives 1. Rounded down to 0, poll would return at once and WaitReady
  // would spin until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The cap, about 12 days, keeps the cast within int. A longer wait wakes early, and WaitReady's
  // loop polls again.
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Skips the first n bytes of parts; returns the parts still to write.
std::span<iovec> Advance(std::span<iovec> parts, size_t n) {
  // Using >= also drops empty parts, even when n is 0. With lengths 3, 0, 5 and n = 4, the first
  // two go and the third keeps its last 4 bytes.
  while (!parts.empty() && n >= parts.front().iov_len) {
    n -= parts.front().iov_len;
    parts = parts.subspan(1);
  }
  if (n > 0) {
    // Changes the caller's iovec in place, so after a partial send it no longer describes the
    // whole message.
    parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + n;
    parts.front().iov_len -= n;
  }
  return parts;
}

// One send or sendmsg that never blocks, retried on EINTR: the bytes taken,
// 0 when the socket had no room.
errors::Result<size_t> SendOnce(int fd, std::span<iovec> parts, const std::string& what) {
  constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
  for (;;) {
    ssize_t n;
    if (parts.size() == 1) {
      // One part, as a lone action's write is: send spares the kernel the
      // message header and vector it would copy in first.
      n = ::send(fd, parts.front().iov_base, parts.front().iov_len, kFlags);
    } else {
      msghdr msg{};
      msg.msg_iov = parts.data();
      // sendmsg refuses more than IOV_MAX parts; the rest go out in later rounds of SendAll.
      msg.msg_iovlen = std::min<size_t>(parts.size(), IOV_MAX);
      n = ::sendmsg(fd, &msg, kFlags);
    }
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return errors::Fail(errors::Error::FromErrno("write", what, errno));
  }
}

}  // namespace

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::Signal() {
  uint64_t one = 1;
  // A write refused because the counter is full leaves the eventfd readable, so the wake-up still
  // stands.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::Clear() {
  uint64_t count;
  // One read zeroes the whole counter, however many Signals it holds. With none pending,
  // EFD_NONBLOCK makes it return at once.
  [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

errors::Status WaitReady(int fd, short events, Deadline deadline, const Wakeup* stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    int n = ::poll(fds, stop ? 2 : 1, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("poll", "", errno));
    }
    if (stop && fds[1].revents != 0) return errors::Fail("stopped");
    if (fds[0].revents != 0) return {};
    if (Clock::now() >= deadline) return errors::Fail(errors::Code::kTimeout, "i/o timeout");
  }
}

errors::Status SendAll(int fd, std::span<iovec> parts, Deadline deadline, const std::string& what) {
  parts = Advance(parts, 0);
  while (!parts.empty()) {
    // Never blocks, so the wait below is the only one and it has a deadline.
    auto sent = SendOnce(fd, parts, what);
    if (!sent) return errors::Fail(sent.error());
    if (*sent > 0) {
      parts = Advance(parts, *sent);
      continue;
    }
    if (auto ready = WaitReady(fd, POLLOUT, deadline); !ready) {
      return errors::Fail(
          ready.error().Prefixed(what.empty() ? "write: " : "write " + what + ": "));
    }
  }
  return {};
}

errors::Status SendAll(int fd, std::string_view bytes, Deadline deadline, const std::string& what) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return SendAll(fd, std::span(&part, 1), deadline, what);
}

}  // namespace netx
