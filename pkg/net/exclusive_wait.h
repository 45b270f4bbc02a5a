// A wait for a socket to become readable that several threads can keep on
// one socket without all of them waking for the same bytes.
//
// Each ExclusiveWait is its own epoll instance holding the socket with
// EPOLLEXCLUSIVE: new bytes wake only the first of them, in the order they
// were made, that has a thread waiting in it. A socket shut down wakes all.
// Kick wakes the thread in this one alone, so a thread can be called away
// from a socket whose bytes another has taken.
#pragma once

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/fd.h"

namespace netx {

class ExclusiveWait {
 public:
  explicit ExclusiveWait(int socket_fd);

  // Whether the epoll instance could be made; Wait fails at once otherwise.
  const errors::Status& status() const { return status_; }

  // Waits until the socket is readable (or shut down, or in error) or a
  // Kick comes, which it clears. false at the deadline.
  errors::Result<bool> Wait(Deadline deadline);

  // Ends the current Wait, or else the next one, at once.
  void Kick() { kick_.Signal(); }

 private:
  Fd epoll_;
  Wakeup kick_;
  errors::Status status_;
};

}  // namespace netx
