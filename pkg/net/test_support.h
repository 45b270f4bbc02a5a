// Helpers for tests of code that talks over loopback sockets and prints on
// standard output: a capturing output, a loopback listener, timed reads and
// running a piece of code in a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/net/fd.h"
#include "pkg/net/line_out.h"

namespace netx::testing {

using namespace std::chrono_literals;

// Polls pred until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// A LineOut over a pipe whose other end is collected in the background.
class OutputCapture {
 public:
  OutputCapture();
  // Collects what is written to fd (taken over) instead of a pipe of its own;
  // out() is then not for use.
  explicit OutputCapture(Fd fd);
  ~OutputCapture();

  // Stays usable after the capture is gone: the pipe is closed only when the
  // last holder lets go.
  std::shared_ptr<LineOut> out() const;

  std::string Text() const;
  // Waits until the collected text contains needle `times` times.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s,
               int times = 1) const;

 private:
  struct Pipe;
  void Collect(int fd);

  std::shared_ptr<Pipe> pipe_;
  mutable std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread collector_;
};

// Counts non-overlapping occurrences of needle in text.
int Count(const std::string& text, const std::string& needle);

// A listening socket on 127.0.0.1 with a port the system picked.
class LoopbackListener {
 public:
  LoopbackListener();
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  errors::Result<Fd> Accept(std::chrono::milliseconds timeout = 10s);

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// A loopback port with nothing listening on it: bound, never listened on, and
// held for the object's life so no one else takes it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  uint16_t port() const { return port_; }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

// Reads exactly n bytes, or fails on end of stream, error or timeout.
errors::Result<std::vector<uint8_t>> ReadExactly(int fd, size_t n,
                                                 std::chrono::milliseconds timeout = 10s);
// Reads until the peer ends the stream; fails on timeout.
errors::Result<std::string> ReadToEnd(int fd, std::chrono::milliseconds timeout = 10s);

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;     // its standard output
  std::string err;     // its standard error
};

// Runs body in a forked child with standard output and error captured; the
// child exits with 0 if body returns. A child still running after timeout is
// killed with SIGKILL.
ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout = 20s);

// A program started with pipes on its standard input and output (standard
// error stays the test's). Killed with SIGKILL if still running at the end.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Its standard output so far, and waiting for a text in it.
  std::string Output() const { return output_.Text(); }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s,
               int times = 1) const {
    return output_.WaitFor(needle, timeout, times);
  }
  // The first output line that starts with prefix, once there is one.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout = 10s) const;

  void Write(const std::string& text);
  void CloseStdin() { stdin_.Reset(); }
  void Signal(int signal);
  // The exit status, or -1 on timeout or death by a signal.
  int Wait(std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd stdin_;
  OutputCapture output_;  // fed from the child's standard output
};

std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace netx::testing
