/*
 * Carries a stream's calls to the kernel: reads repeat recv until it gives bytes, the end of the
 * stream or a real error, while Write hands over to SendAll and Shutdown wakes a blocked recv,
 * which then returns 0.
 */
#include "pkg/net/stream.h"

#include <sys/socket.h>

#include <cerrno>

namespace netx {

errors::Result<size_t> PlainStream::Read(std::span<char> room) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), room.data(), room.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return errors::Fail(errors::Error::FromErrno("read", "", errno));
  }
}

errors::Result<size_t> PlainStream::ReadWithin(std::span<char> room, Deadline deadline,
                                               const Wakeup* stop) {
  for (;;) {
    if (auto ready = WaitReadable(fd_.get(), deadline, stop); !ready) {
      return errors::Fail(ready.error());
    }
    // Readiness can be gone by now, and a blocking socket would sleep past the deadline;
    // MSG_DONTWAIT gives EAGAIN instead, and the loop waits again.
    ssize_t n = ::recv(fd_.get(), room.data(), room.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errors::Fail(errors::Error::FromErrno("read", "", errno));
  }
}

errors::Status PlainStream::Write(std::string_view bytes, Deadline deadline,
                                  const std::string& what) {
  return SendAll(fd_.get(), bytes, deadline, what);
}

void PlainStream::Shutdown() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace netx
