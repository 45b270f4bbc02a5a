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
// says) and returns; one writer thread, started by the first Send (or with
// the link, LinkSettings::start_writer), writes
// the queued frames in order, each with one Write. So:
//   - A frame that does not fit while the peer is not reading is dropped and
//     counted. Once a few frames sent with one key wait (FrameTraits::
//     kPerKey), a newer one replaces the newest of them in its place (a
//     unit's newer state makes the older one stale), so the peer always
//     gets each key's last frame, in order among the others.
//     When the queue has stayed empty for LinkSettings::losses_after with
//     no new loss (or the link fails), one line
//     "send queue full: N frames dropped while the <peer> was not reading"
//     is printed for the whole stall, never one per frame; when frames were
//     replaced it goes on ", M units had states skipped and each got
//     its latest" (the keys are units).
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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "pkg/net/fd.h"
#include "pkg/net/frame_queue.h"
#include "pkg/net/line_out.h"

namespace netx {

struct LinkSettings {
  size_t send_queue_bytes = size_t{1} << 20;
  // Where the drop count of a stall is printed.
  std::shared_ptr<LineOut> out = Stdout();
  // Names the far end in that line: "STC", "console peer".
  std::string peer_name = "peer";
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
  void WriterLoop(std::stop_token stop);
  void ReportLosses(const queue::Losses& losses);
  // Under queue_mu_, which it lets go while it prints.
  void TellLosses(std::unique_lock<std::mutex>& lock);
  using Clock = std::chrono::steady_clock;

  Fd fd_;
  std::string name_;
  const Clock::time_point opened_at_ = Clock::now();
  const LinkSettings settings_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};

  // The send queue and its writer thread.
  mutable std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  FrameQueue queue_;
  std::jthread writer_;
  bool writer_running_ = false;
  bool broken_ = false;   // a queued write failed
  uint64_t written_ = 0;  // the ticket of the last frame the writer is done with
  std::optional<Clock::time_point> loss_at_;  // the last loss not told yet
};

}  // namespace netx
