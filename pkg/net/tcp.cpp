/*
 * Makes connected and listening TCP sockets and turns their addresses into text. DialTcp and
 * ListenTcp parse dotted IPv4 addresses first, then create, bind and connect or listen, and put
 * what was attempted in front of a failure. DialTcpWithin resolves a name instead and hands the
 * addresses one by one to DialAddress, which connects without blocking so that a deadline or a
 * Wakeup can end the wait. Connected sockets pass through SendImmediately and are returned in
 * blocking mode.
 */
#include "pkg/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace netx {
namespace {

// strerror's text alone.
errors::Error SystemError(int errnum) {
  return errors::Error(std::strerror(errnum), errors::CodeOfErrno(errnum), errnum);
}

errors::Error OpError(std::string_view what, std::string_view op, int errnum) {
  return SystemError(errnum).Prefixed(fmt::format("{}: {}: ", what, op));
}

using AddressOf = int (*)(int, sockaddr*, socklen_t*);

std::string AddressOfSocket(int fd, AddressOf get) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // The kernel cuts a longer IPv6 address to fit, but its family still arrives and is checked
  // here. Such a socket, which DialTcpWithin can return, therefore reads as "?".
  if (get(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) {
    return "?";
  }
  return FormatAddress(address);
}

// Frames on these streams are small and each one is due at once: without
// this, a frame written while the previous one is still unacknowledged
// waits for the peer's delayed acknowledgement.
void SendImmediately(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One address of a timed dial: a non-blocking connect, waited for.
errors::Result<Fd> DialAddress(const addrinfo& ai, Deadline deadline, const Wakeup& stop) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd.valid()) return errors::Fail(errors::Error::FromErrno("socket", "", errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errors::Fail(SystemError(errno));
    if (auto ready = WaitReady(fd.get(), POLLOUT, deadline, &stop); !ready) {
      return errors::Fail(ready.error());
    }
    // Writable only says that the connect has ended, well or badly. A refused one is writable too,
    // with ECONNREFUSED in SO_ERROR, and without this check would pass for connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return errors::Fail(SystemError(err));
  }
  // Back to blocking: a reader sleeps in recv; writes bring their own deadline.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  SendImmediately(fd.get());
  return fd;
}

}  // namespace

std::string FormatAddress(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

errors::Result<sockaddr_in> ParseAddress(std::string_view host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton reads up to a zero byte, which a string_view need not have.
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    return errors::Fail(errors::Code::kInvalid, fmt::format("invalid IP address \"{}\"", text));
  }
  return address;
}

errors::Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "80x" stops before the end, "-1" and "" hold no unsigned
  // number, 65536 is over the range, and 99999999999 overflows and sets ec. "0" passes.
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return errors::Fail(errors::Code::kInvalid, fmt::format("invalid port \"{}\"", text));
  }
  return static_cast<uint16_t>(value);
}

errors::Result<Fd> DialTcp(std::string_view host, uint16_t port, const DialOptions& options) {
  const std::string what =
      fmt::format("dial tcp {}:{}->{}:{}", options.local_host, options.local_port, host, port);
  auto local = ParseAddress(options.local_host, options.local_port);
  if (!local) return errors::Fail(local.error().Prefixed(what + ": "));
  auto remote = ParseAddress(host, port);
  if (!remote) return errors::Fail(remote.error().Prefixed(what + ": "));

  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errors::Fail(OpError(what, "socket", errno));
  if (options.reuse_address) {
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      return errors::Fail(OpError(what, "setsockopt", errno));
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0) {
    return errors::Fail(OpError(what, "bind", errno));
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*remote), sizeof *remote);
  } while (rc != 0 && errno == EINTR);
  // EINTR may leave the connect running in the background; a repeated call
  // then reports EALREADY or EISCONN, the latter meaning it finished.
  if (rc != 0 && errno != EISCONN) return errors::Fail(OpError(what, "connect", errno));
  SendImmediately(fd.get());
  return fd;
}

errors::Result<Fd> DialTcpWithin(const std::string& host, const std::string& port,
                                 std::chrono::milliseconds timeout, const Wakeup& stop) {
  const std::string what = "dial tcp " + host + ":" + port;
  // One deadline covers all addresses and is not restarted for each: of 5 s, a first address that
  // takes 3 leaves at most 2 for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address again for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    // A name that does not exist or has no address is told apart from other resolver failures,
    // such as the temporary EAI_AGAIN, which get kOther.
    const bool unknown = rc == EAI_NONAME || rc == EAI_NODATA;
    return errors::Fail(errors::Error(what + ": " + ::gai_strerror(rc),
                                      unknown ? errors::Code::kNotFound : errors::Code::kOther));
  }
  errors::Error reason("no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = DialAddress(*ai, deadline, stop);
    if (fd) {
      ::freeaddrinfo(list);
      return fd;
    }
    // Each failure replaces the one before: if the first address refuses and the second times out,
    // the caller reads "i/o timeout". "no address" stays only for an empty list.
    reason = fd.error();
  }
  ::freeaddrinfo(list);
  return errors::Fail(reason.Prefixed(what + ": "));
}

errors::Result<Fd> ListenTcp(std::string_view host, uint16_t port, int backlog) {
  const std::string what = fmt::format("listen tcp {}:{}", host, port);
  auto address = ParseAddress(host, port);
  if (!address) return errors::Fail(address.error().Prefixed(what + ": "));
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errors::Fail(OpError(what, "socket", errno));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // For port 0 this is where the system picks the real port, which LocalPort can then read.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return errors::Fail(OpError(what, "bind", errno));
  }
  if (::listen(fd.get(), backlog) != 0) return errors::Fail(OpError(what, "listen", errno));
  return fd;
}

errors::Result<Fd> Accept(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SendImmediately(fd);
      return Fd(fd);
    }
    // ECONNABORTED concerns one connection that ended while still queued; the listener itself can
    // go on accepting.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errors::Fail(
        OpError(fmt::format("accept tcp {}", LocalAddress(listen_fd)), "accept", errno));
  }
}

std::string LocalAddress(int fd) {
  return AddressOfSocket(fd, ::getsockname);
}
std::string PeerAddress(int fd) {
  return AddressOfSocket(fd, ::getpeername);
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // 0 means a failed call, but an unbound socket gives 0 as well.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace netx
