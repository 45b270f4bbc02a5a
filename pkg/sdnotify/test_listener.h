// A stand-in for the service manager: a unix datagram socket in a
// temporary folder that collects what a process sends to NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/net/fd.h"

namespace sdnotify {

class TestListener {
 public:
  // Binds `path`; check ok() before use.
  explicit TestListener(std::string path);
  ~TestListener();

  bool ok() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // The next datagram, "" when none comes within `timeout`.
  std::string Next(std::chrono::milliseconds timeout);
  // Datagrams until one holds `line` as a whole line; false on time-out.
  // Every datagram read goes to `seen`.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout,
               std::vector<std::string>* seen = nullptr);

 private:
  std::string path_;
  netx::Fd fd_;
};

}  // namespace sdnotify
