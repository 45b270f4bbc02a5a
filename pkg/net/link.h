// A connected stream socket shared by one reader and several writers.
//
// Two ways to write, both whole-frame:
//
// Write blocks until every byte is out, under the link's write lock, so the
// bytes of two writers' frames never mix on the wire. A peer that stops
// reading holds the writer, and every other writer behind the lock.
//
// Send never blocks on the peer. It puts the frame in a bounded queue
// (LinkSettings::send_queue_bytes, 1 MiB by default, charged as FrameQueue
// says) and returns; one writer thread (queue::Worker), started by the
// first Send (or with the link, LinkSettings::start_writer), writes the
// queued frames in order, each with one Write. So:
//   - While the writer keeps up every frame goes out on its own, in order.
//     Only under pressure (the queue full, or its oldest frame unsent for
//     LinkSettings::max_wait) does a newer frame of a key (a unit's newer
//     state) replace the waiting one of its key in that one's place, so the
//     peer always gets each key's last frame, in order among the others. A
//     frame that finds the queue full while every waiting frame is its
//     key's only one is dropped and counted.
//   - The losses of a stall are told once, to LinkSettings::on_losses, when
//     the queue has stayed empty for LinkSettings::losses_after with no new
//     loss (or the link fails); the link prints nothing of its own.
//   - A write that fails is reported for its own frame: the writer thread
//     calls that frame's SendFailed with the write's error, at the moment it
//     fails. From then on the link is broken: the frames still queued are
//     tried and reported the same way, each with its own error, the writer
//     thread ends, and every later Send writes at once on the caller's
//     thread (the socket no longer blocks) and returns the error. A caller
//     therefore sees each failure exactly once, either as its SendFailed or
//     as Send's result, with the kernel's own error text.
//   - Close, or destroying the link, wakes a writer blocked on the peer;
//     after Close the writer thread ends once the queue is empty.
//
// Reading needs no lock and may run beside the writers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/fd.h"
#include "pkg/net/frame_queue.h"
#include "pkg/net/line_out.h"
#include "pkg/threads/annotations.h"

namespace netx {

struct LinkSettings {
  size_t send_queue_bytes = size_t{1} << 20;
  // Told what a stall cost (frames replaced or dropped), once per stall;
  // may be empty.
  std::function<void(const queue::Losses&)> on_losses = nullptr;
  // How long the oldest frame may wait unsent before the queue folds.
  std::chrono::milliseconds max_wait = queue::kDefaultMaxWait;
  // Start the writer thread with the link rather than at the first Send,
  // so that a daemon's thread count does not change once it runs.
  bool start_writer = false;
  // The writer thread's name (at most 15 bytes): "stc-writer".
  std::string writer_name = "link-writer";
  // How long the queue stays empty, with no frame dropped or replaced,
  // before a stall counts as over and its losses are told.
  std::chrono::milliseconds losses_after{500};
};

struct SendQueueStats {
  size_t frames = 0;         // waiting now
  size_t charged_bytes = 0;  // their charge, overhead included
  size_t peak_bytes = 0;     // the most ever charged at once
  size_t dropped_total = 0;  // frames that did not fit, ever
  size_t peak_frames = 0;    // the most ever waiting at once
};

class Link {
 public:
  // Takes a connected stream socket.
  explicit Link(Fd fd, LinkSettings settings = {});
  // Closes the link if a writer thread runs, and joins it; frames still
  // queued are dropped unreported.
  ~Link();

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Writes all the bytes as one unit, looping over partial sends. A closed
  // peer gives an error, never SIGPIPE.
  errors::Status Write(std::span<const uint8_t> bytes);
  errors::Status Write(std::string_view bytes);

  // Queues one frame (see above). An error only once the link is broken or
  // closed; a frame dropped for want of room is no error. `on_failure` runs
  // on the writer thread and must not own the link. The result is a ticket
  // for Pending, 0 when nothing waits (the frame was dropped, or written at
  // once on a broken link). A frame that replaced a waiting one of its key
  // gets that one's ticket. `dropped`, when given, tells whether the frame
  // was dropped for want of room.
  errors::Result<uint64_t> Send(std::vector<uint8_t> frame,
                                std::shared_ptr<const SendFailed> on_failure, uint32_t key = 0,
                                bool* dropped = nullptr);
  // Whether the frame of that ticket still waits to be written, or is being
  // written. A periodic sender skips its beat while the last one waits, as
  // a ticker nobody reads drops its ticks.
  bool Pending(uint64_t ticket) const;
  SendQueueStats QueueStats() const;

  // One receive call: the number of bytes read (at least 1), or the error
  // "EOF" when the peer has ended the stream.
  errors::Result<size_t> Read(std::span<uint8_t> buffer);

  // Shuts the connection down both ways: a Read or Write blocked on it
  // returns, and later reads and writes fail. The descriptor itself is
  // released with the Link, so no other thread can meet a reused descriptor
  // number.
  void Close();

  int fd() const { return fd_.get(); }
  // When the link was made from its connected socket: its age counts from
  // here, whoever runs it later.
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  // "tcp 127.0.0.1:40312->127.0.0.1:6090", used in error texts.
  const std::string& name() const { return name_; }

 private:
  errors::Error ClosedError(std::string_view op) const;
  errors::Status WriteWith(std::span<const uint8_t> bytes, Deadline deadline);
  queue::Done WriteQueued(QueuedFrame& frame);

  Fd fd_;
  std::string name_;
  const std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  const LinkSettings settings_;
  threads::Mutex write_mu_;
  std::atomic<bool> closed_{false};
  // The send queue and its writer thread; last, so it is stopped first.
  std::unique_ptr<FrameWorker> sender_;
};

}  // namespace netx
