// Line-at-a-time output for the link diagnostics on standard output.
//
// Each line is one write(2) call of the whole text (repeated only for what a
// pipe did not take), under the output's lock, so lines printed from
// different threads never mix.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace netx {

class LineOut {
 public:
  // Writes to fd, which stays owned by the caller.
  explicit LineOut(int fd) : fd_(fd) {}

  LineOut(const LineOut&) = delete;
  LineOut& operator=(const LineOut&) = delete;

  // label + " " + text + "\n"; text may hold any bytes, NUL included.
  void Line(std::string_view label, std::string_view text);
  // A text that is already a whole line (or several), as it is.
  void Write(std::string_view text);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mu_;
};

// The process's standard output and standard error. They live for the whole
// process, detached threads included.
std::shared_ptr<LineOut> Stdout();
std::shared_ptr<LineOut> Stderr();

}  // namespace netx
