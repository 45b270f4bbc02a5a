// A wait for a socket to become readable, one of several that threads can
// keep on one socket, each with a kick of its own.
//
// Each SocketWait is its own epoll instance holding the socket. A paused
// wait sleeps through new bytes until it resumes, though a shutdown or an
// error still wakes it; resuming while bytes are there wakes it at once.
// That lets one thread take the socket's watch from another for a while
// without waking it, at the cost of two epoll_ctl calls. Kick wakes the
// thread in this one alone, so a thread can be called away from a socket
// whose bytes another has taken.
//
// Deadlines are kept by a timer of the wait's own, armed no later than the
// deadline at hand, instead of a timeout on every epoll_wait: deadlines
// that only move later, as an action's time-out from now does, arm it once
// per time-out rather than once per wait. One thread waits at a time.
#pragma once

#include <optional>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/fd.h"

namespace netx {

class SocketWait {
 public:
  explicit SocketWait(int socket_fd);

  // Whether the epoll instance and the timer could be made; Wait fails at
  // once otherwise.
  const errors::Status& status() const { return status_; }

  // Waits until the socket is readable (or shut down, or in error) and this
  // wait watches it, or a Kick comes, which it clears. false at the deadline.
  errors::Result<bool> Wait(Deadline deadline);

  // Ends the current Wait, or else the next one, at once.
  void Kick() { kick_.Signal(); }

  // Stops and starts watching the socket; any thread may call them, also
  // while another waits here.
  errors::Status Pause() { return Watch(0); }
  errors::Status Resume();

 private:
  errors::Status Watch(uint32_t events);

  // Arms the timer for `deadline` unless it goes off before it already.
  errors::Status ArmBy(Deadline deadline);

  Fd epoll_;
  int socket_fd_;
  Wakeup kick_;
  Fd timer_;
  std::optional<Deadline> armed_for_;  // when the timer goes off, if armed
  errors::Status status_;
};

}  // namespace netx
