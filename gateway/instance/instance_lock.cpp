#include "gateway/instance/instance_lock.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gateway::instance {
namespace {

// Connections the lock's holder never accepts stay queued: a long queue
// keeps the holder's pid readable for as many --check runs.
constexpr int kBacklog = 4096;

// The abstract address: a leading NUL, then the name, without a trailing
// NUL (the length says where it ends).
std::pair<sockaddr_un, socklen_t> Address(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t size = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), size);
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size)};
}

netx::Fd UnixSocket(int flags = 0) {
  return netx::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
}

}  // namespace

errors::Result<netx::Fd> TakeLock(std::string_view name) {
  netx::Fd fd = UnixSocket();
  if (!fd) return errors::Fail(errors::Error::FromErrno("socket", "unix", errno));
  auto [address, size] = Address(name);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int err = errno;
    if (err != EADDRINUSE)
      return errors::Fail(errors::Error::FromErrno("bind", std::string(name), err));
    return errors::Fail(fmt::format("another gateway runs on this host ({})",
                                    Describe(FindHolder(name).value_or(Holder{}))));
  }
  if (::listen(fd.get(), kBacklog) != 0) {
    return errors::Fail(errors::Error::FromErrno("listen", std::string(name), errno));
  }
  return fd;
}

std::optional<Holder> FindHolder(std::string_view name) {
  netx::Fd fd = UnixSocket(SOCK_NONBLOCK);
  if (!fd) return std::nullopt;
  auto [address, size] = Address(name);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    // Refused: nobody listens under the name. Anything else (a full queue)
    // still means a holder.
    if (errno == ECONNREFUSED || errno == ENOENT) return std::nullopt;
    return Holder{};
  }
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) return Holder{};
  return Holder{peer.pid};
}

void HoldOrExit(logging::EntryTemplate& log, std::string_view name) {
  auto lock = TakeLock(name);
  if (!lock) {
    log.Errorf("{}: this one does not start", lock.error().message());
    std::fflush(nullptr);
    // Nothing is dialled yet, but other threads may run: no clean-up.
    std::_Exit(1);
  }
  // Held until the process ends.
  (void)lock->Release();
}

std::string Describe(const Holder& holder) {
  return holder.pid > 0 ? fmt::format("pid {}", holder.pid) : "its pid not known";
}

}  // namespace gateway::instance
