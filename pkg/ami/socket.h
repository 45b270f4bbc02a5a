// The few socket operations the client needs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/net/fd.h"

namespace ami {

using Fd = netx::Fd;

// An eventfd that wakes whoever polls it: how a stopping client interrupts
// a connect or a greeting wait.
class Wakeup {
 public:
  Wakeup();
  void Signal();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Opens a TCP connection to host:port within `timeout`, or fails with the
// reason. `stop` ends the wait early.
errors::Result<Fd> Dial(const std::string& host, const std::string& port,
                        std::chrono::milliseconds timeout, const Wakeup& stop);

// Waits until `fd` is readable; an error on time-out or on `stop`.
errors::Status WaitReadable(int fd, std::chrono::steady_clock::time_point deadline,
                            const Wakeup& stop);

// Writes every byte (no SIGPIPE) or fails.
errors::Status WriteAll(int fd, std::string_view data);

}  // namespace ami
