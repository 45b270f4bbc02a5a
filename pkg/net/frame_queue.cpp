/*
 * Bounds waiting frames by charged bytes: Push adds a frame's charge, Pop gives it back.
 */
#include "pkg/net/frame_queue.h"

#include <algorithm>
#include <utility>

namespace netx {

bool FrameQueue::Push(QueuedFrame frame) {
  const size_t charge = Charge(frame);
  // The clamp keeps the unsigned subtraction from wrapping; an exact fit is accepted.
  if (charge > max_bytes_ - std::min(charged_, max_bytes_)) {
    ++dropped_;
    ++dropped_total_;
    return false;
  }
  charged_ += charge;
  peak_ = std::max(peak_, charged_);
  frames_.push_back(std::move(frame));
  return true;
}

std::optional<QueuedFrame> FrameQueue::Pop() {
  if (frames_.empty()) return std::nullopt;
  QueuedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  // Measured on the local frame, which now holds the bytes.
  charged_ -= Charge(frame);
  return frame;
}

}  // namespace netx
