// A byte stream to a peer, as the AMI connection uses it: one reader, any
// number of writers (one at a time, as the connection arranges), and a
// shutdown from any task that wakes them all. The plain stream is the TCP
// socket itself; an encrypted one keeps the same promises.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/fd.h"

namespace netx {

class Stream {
 public:
  virtual ~Stream() = default;

  // The socket underneath, for socket options and addresses.
  virtual int fd() const = 0;

  // Waits as long as it takes for bytes; 0 at the end of the stream. A
  // shutdown ends the wait. Errors read "read: <reason>".
  virtual errors::Result<size_t> Read(std::span<char> room) = 0;

  // As Read, but waits no later than `deadline` ("i/o timeout") and ends
  // early once `stop` is signalled ("stopped").
  virtual errors::Result<size_t> ReadWithin(std::span<char> room, Deadline deadline,
                                            const Wakeup* stop = nullptr) = 0;

  // As SendAll: every byte or an error, never past the deadline.
  virtual errors::Status Write(std::string_view bytes, Deadline deadline,
                               const std::string& what = "") = 0;

  // Ends both directions at once; safe while another task reads or writes.
  virtual void Shutdown() = 0;
};

// The TCP socket as it is: recv, SendAll and shutdown.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(Fd fd) : fd_(std::move(fd)) {}

  int fd() const override { return fd_.get(); }
  errors::Result<size_t> Read(std::span<char> room) override;
  errors::Result<size_t> ReadWithin(std::span<char> room, Deadline deadline,
                                    const Wakeup* stop = nullptr) override;
  errors::Status Write(std::string_view bytes, Deadline deadline,
                       const std::string& what = "") override;
  void Shutdown() override;

 private:
  Fd fd_;
};

}  // namespace netx
