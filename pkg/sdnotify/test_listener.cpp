/*
 * Receives datagrams on a unix socket bound to a given path. fd_ is set only after every step of
 * the setup worked, and both ok() and the destructor go by it. Next reads one datagram, and
 * WaitFor repeats it until a wanted line turns up.
 */
#include "pkg/sdnotify/test_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace sdnotify {

TestListener::TestListener(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The ending zero must fit as well, so a path as long as the field is already too long.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  netx::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  ::unlink(path_.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  fd_ = std::move(fd);
}

TestListener::~TestListener() {
  if (fd_) ::unlink(path_.c_str());
}

std::string TestListener::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[4096];
  ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool TestListener::WaitFor(const std::string& line, std::chrono::milliseconds timeout,
                           std::vector<std::string>* seen) {
  // A fixed end, so datagrams without the line do not prolong the wait.
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string got = Next(left);
    if (got.empty()) continue;
    if (seen != nullptr) seen->push_back(got);
    size_t at = 0;
    // One datagram may hold several lines: "READY=1\nSTATUS=x" is compared as "READY=1" and then
    // "STATUS=x".
    while (at <= got.size()) {
      size_t nl = got.find('\n', at);
      if (got.substr(at, nl == got.npos ? got.npos : nl - at) == line) return true;
      if (nl == got.npos) break;
      at = nl + 1;
    }
  }
}

}  // namespace sdnotify
