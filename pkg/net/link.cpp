#include "pkg/net/link.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "pkg/net/tcp.h"

namespace netx {

Link::Link(Fd fd)
    : fd_(std::move(fd)),
      name_(fmt::format("tcp {}->{}", LocalAddress(fd_.get()), PeerAddress(fd_.get()))) {}

errors::Error Link::ClosedError(std::string_view op) const {
  return errors::Error(fmt::format("{} {}: use of closed network connection", op, name_));
}

errors::Status Link::Write(std::string_view bytes) {
  return Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

errors::Status Link::Write(std::span<const uint8_t> bytes) {
  std::lock_guard lock(write_mu_);
  if (closed_) return errors::Fail(ClosedError("write"));
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (closed_) return errors::Fail(ClosedError("write"));
      return errors::Fail(errors::Error::FromErrno("write", name_, errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(sent));
  }
  return {};
}

errors::Result<size_t> Link::Read(std::span<uint8_t> buffer) {
  if (closed_) return errors::Fail(ClosedError("read"));
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    // A Close from another thread wakes the read with an end of stream; say
    // that it was our own close rather than the peer's.
    if (closed_) return errors::Fail(ClosedError("read"));
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return errors::Fail("EOF");
    if (errno == EINTR) continue;
    return errors::Fail(errors::Error::FromErrno("read", name_, errno));
  }
}

void Link::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace netx
