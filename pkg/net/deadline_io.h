// Socket waits and writes bounded by a deadline, and a wake-up that ends
// them early: what a client needs so that no call on a stalled peer blocks
// for longer than its caller promised.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/net/fd.h"

namespace netx {

using Deadline = std::chrono::steady_clock::time_point;

// An eventfd that wakes whoever waits below: how a stopping owner ends a
// connect or a read wait. Once signalled it stays signalled until Clear.
class Wakeup {
 public:
  Wakeup();
  void Signal();
  void Clear();
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Waits until fd is ready for `events` (POLLIN, POLLOUT). Errors: "i/o
// timeout" at the deadline, "stopped" once `stop` (if given) is signalled.
errors::Status WaitReady(int fd, short events, Deadline deadline, const Wakeup* stop = nullptr);
inline errors::Status WaitReadable(int fd, Deadline deadline, const Wakeup* stop = nullptr) {
  return WaitReady(fd, 0x001 /* POLLIN */, deadline, stop);
}

// Writes every byte of `parts`, in order, in as few sendmsg calls as the
// socket allows, never raising SIGPIPE and never waiting past the deadline,
// even on a blocking socket (Deadline::max() waits as long as it takes).
// Errors: "write <what>: <reason>", or "write <what>: i/o timeout" when the
// peer stopped taking bytes (without `what`: "write: ..."); part of the
// bytes may then have gone out, so the stream is of no further use unless
// the caller sends the rest: on failure a lone part is left holding the
// bytes that did not go out.
errors::Status SendAll(int fd, std::span<iovec> parts, Deadline deadline,
                       const std::string& what = "");
errors::Status SendAll(int fd, std::string_view bytes, Deadline deadline,
                       const std::string& what = "");

}  // namespace netx
