/*
 * Opens TCP connections and moves bytes with a deadline and a way to be interrupted. Dial resolves
 * the host and tries its addresses in turn through DialOne, which connects without blocking and
 * leaves the waiting to PollFor. WaitReadable uses the same poll loop, so a signalled Wakeup ends
 * either wait. WriteAll takes neither a deadline nor a Wakeup.
 */
#include "pkg/ami/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ami {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left gives 1 and not 0, which would make the poll loop spin until the
// deadline. A past deadline gives 0, and the cap keeps the value within an int.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Polls fd for `events` and the stop descriptor; 0 when fd is ready.
errors::Status PollFor(int fd, short events, Clock::time_point deadline, const Wakeup& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("poll", "", errno));
    }
    // Looked at first, so a stop wins even when the socket is ready too.
    if (fds[1].revents != 0) return errors::Fail("stopped");
    // Errors and hang-ups count as ready as well; the caller learns of them from its next call on
    // the socket.
    if (fds[0].revents != 0) return {};
    if (Clock::now() >= deadline) return errors::Fail("i/o timeout");
  }
}

errors::Result<Fd> DialOne(const addrinfo& ai, Clock::time_point deadline, const Wakeup& stop) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd.valid()) return errors::Fail(errors::Error::FromErrno("socket", "", errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errors::Fail(std::strerror(errno));
    if (auto ready = PollFor(fd.get(), POLLOUT, deadline, stop); !ready)
      return errors::Fail(ready.error());
    // A failed connect also makes the socket writable, so only SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return errors::Fail(std::strerror(err));
  }
  // Back to blocking: the reader sleeps in recv, writers block in send.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::Signal() {
  // An eventfd takes writes of exactly eight bytes.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

errors::Result<Fd> Dial(const std::string& host, const std::string& port,
                        std::chrono::milliseconds timeout, const Wakeup& stop) {
  const std::string where = host + ":" + port;
  // One deadline for all addresses: a slow first one leaves less time for the rest.
  auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return errors::Fail("dial tcp " + where + ": " + ::gai_strerror(rc));
  }
  std::string reason = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = DialOne(*ai, deadline, stop);
    if (fd) {
      ::freeaddrinfo(list);
      return fd;
    }
    // If none connects, the last address's reason is reported.
    reason = fd.error().message();
  }
  ::freeaddrinfo(list);
  return errors::Fail("dial tcp " + where + ": " + reason);
}

errors::Status WaitReadable(int fd, Clock::time_point deadline, const Wakeup& stop) {
  return PollFor(fd, POLLIN, deadline, stop);
}

errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("write", "", errno));
    }
    // send may take only part: of 10 bytes with 4 sent, the last 6 go round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace ami
