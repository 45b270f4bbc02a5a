// A bounded first-in first-out queue of whole frames waiting to be written.
//
// The bound is on memory, not on frames: each frame is charged its bytes
// plus kFrameOverhead for its bookkeeping (the queue slot, the vector, its
// heap block and the failure report), so 1 MiB of queue is about 1 MiB of
// heap whatever the frame sizes. A frame that does not fit is dropped and
// counted; frames already queued are never dropped, so what goes out is
// always an ordered run of what was offered, with gaps only at the end of
// a stall. Not thread-safe: its owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/errors/error.h"

namespace netx {

// Told that the write of one queued frame failed, with the write's error.
using SendFailed = std::function<void(const errors::Error&)>;

struct QueuedFrame {
  std::vector<uint8_t> bytes;
  // Shared by every frame of one producer; may be null.
  std::shared_ptr<const SendFailed> on_failure;
};

class FrameQueue {
 public:
  static constexpr size_t kFrameOverhead = 96;

  explicit FrameQueue(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Appends the frame if it fits; otherwise counts it as dropped and
  // returns false.
  bool Push(QueuedFrame frame);
  // The oldest frame, or nothing when the queue is empty.
  std::optional<QueuedFrame> Pop();

  bool empty() const { return frames_.empty(); }
  size_t frames() const { return frames_.size(); }
  // What the waiting frames are charged, overhead included.
  size_t charged_bytes() const { return charged_; }
  size_t max_bytes() const { return max_bytes_; }

  // Frames dropped since the last call; starts counting again from zero.
  size_t TakeDropped() { return std::exchange(dropped_, 0); }
  size_t dropped_total() const { return dropped_total_; }
  // The most ever charged at once.
  size_t peak_bytes() const { return peak_; }

  static size_t Charge(const QueuedFrame& frame) { return frame.bytes.size() + kFrameOverhead; }

 private:
  const size_t max_bytes_;
  std::deque<QueuedFrame> frames_;
  size_t charged_ = 0;
  size_t peak_ = 0;
  size_t dropped_ = 0;
  size_t dropped_total_ = 0;
};

}  // namespace netx
