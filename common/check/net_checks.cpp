// Routes and connections to the daemon's fixed peers, and its log folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/check/checks.h"
#include "pkg/net/fd.h"
#include "pkg/net/tcp.h"

namespace check {
namespace {

// Tries what the daemon will need from the system: a route, a TCP connection and write access for
// its logs. The two network checks parse the address first and then let connect() give the answer,
// on a datagram socket for the route and on a non-blocking stream socket for the connection. The
// folder check takes each log path on its own, and creates and removes a probe file. Results go
// only to the report.
errors::Result<sockaddr_in> Address(const std::string& host, uint16_t port) {
  return netx::ParseAddress(host, port);
}

// The folder a log path's file goes into.
std::string FolderOf(const std::string& path) {
  // An empty path means the system's temporary folder. A bare name such as err.log has no parent
  // and means the working folder, written as a dot.
  if (path.empty()) return std::filesystem::temp_directory_path().string();
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

void CheckRoute(Report& report, std::string_view what, const std::string& host, uint16_t port) {
  const std::string line = fmt::format("{} {}:{} routable", what, host, port);
  auto address = Address(host, port);
  if (!address) {
    report.Fail(line, address.error().message(), "this is a build fault: report it");
    return;
  }
  // connect() on a datagram socket asks the routing table and sends nothing.
  netx::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    report.Fail(
        line, std::strerror(errno),
        fmt::format("give this server an address and route for {} (ip addr, ip route)", host));
    return;
  }
  // connect() also chose a source address, so the line can show which one the system uses for this
  // peer.
  report.Ok(fmt::format("{} (from {})", line, netx::LocalAddress(fd.get())));
}

void CheckConnect(Report& report, std::string_view what, const std::string& host, uint16_t port,
                  std::chrono::milliseconds timeout) {
  const std::string line = fmt::format("{} {}:{} accepts a connection", what, host, port);
  auto address = Address(host, port);
  if (!address) {
    report.Fail(line, address.error().message(), "this is a build fault: report it");
    return;
  }
  // Non-blocking, so that the wait is limited by timeout and not by the system's own connect
  // limit.
  netx::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int err = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    err = errno;
    // A connection in progress becomes writable once it has succeeded or failed; SO_ERROR then
    // tells which, with 0 for success.
    if (err == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
  }
  if (err != 0) {
    report.Fail(line, std::strerror(err),
                fmt::format("check that the {} is up and listens on {}:{}", what, host, port));
    return;
  }
  report.Ok(line + " (closed again)");
}

void CheckLogFolders(Report& report, const configs::Config& config) {
  const std::pair<const char*, const std::string*> paths[] = {
      {"logInfoPath", &config.LogInfoPath}, {"logErrorPath", &config.LogErrorPath}};
  for (const auto& [key, path] : paths) {
    const std::string folder = FolderOf(*path);
    const std::string line = fmt::format("log folder {} ({}) writable", folder, key);
    // The daemon makes missing folders: what counts is the nearest one that
    // is there.
    std::filesystem::path existing = folder;
    std::error_code ec;
    // Climbs until something exists. For logs/err.log without a logs folder the parent is empty,
    // so the working folder is taken; the root is its own parent, which also ends the loop.
    while (!std::filesystem::exists(existing, ec)) {
      std::filesystem::path parent = existing.parent_path();
      if (parent.empty() || parent == existing) {
        existing = parent.empty() ? "." : parent;
        break;
      }
      existing = parent;
    }
    if (!std::filesystem::is_directory(existing, ec)) {
      report.Fail(line, fmt::format("{}: {}", existing.string(), std::strerror(ENOTDIR)),
                  fmt::format("point {} into a folder", key));
      continue;
    }
    std::string probe = existing.string() + "/.check-XXXXXX";
    // Creating a file is the real test of write access. mkstemp replaces the X's to make a unique
    // name, so no existing file is touched.
    int fd = ::mkstemp(probe.data());
    if (fd < 0) {
      report.Fail(line, fmt::format("{}: {}", existing.string(), std::strerror(errno)),
                  fmt::format("let the daemon's user write in {}", existing.string()));
      continue;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    // A log file that is already there can be read-only even in a writable folder. A missing one
    // is no problem, since the folder takes new files.
    if (!path->empty() && ::access(path->c_str(), F_OK) == 0 &&
        ::access(path->c_str(), W_OK) != 0) {
      report.Fail(line, fmt::format("{}: {}", *path, std::strerror(errno)),
                  fmt::format("let the daemon's user write {}", *path));
      continue;
    }
    report.Ok(existing.string() == folder ? line : line + " (made at start-up)");
  }
}

}  // namespace check
