// The link's send queue: whole frames waiting to be written, first in,
// first out.
//
// The bound is on memory, not on frames: each frame is charged its bytes
// plus kFrameOverhead for its bookkeeping (the queue slot, the vector, its
// heap block and the failure report), so 1 MiB of queue is about 1 MiB of
// heap whatever the frame sizes. A frame that does not fit is dropped and
// counted. Under pressure a newer frame of a key replaces the waiting one in
// its place (a unit's newer state), so a stall never loses a key's last
// frame while the keys fit (queue::BoundedQueue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/queue/worker.h"

namespace netx {

// Told that the write of one queued frame failed, with the write's error.
using SendFailed = std::function<void(const errors::Error&)>;

struct QueuedFrame {
  std::vector<uint8_t> bytes;
  // Shared by every frame of one producer; may be null.
  std::shared_ptr<const SendFailed> on_failure;
  // What the frame stands for, when a newer frame of the same key makes it
  // stale; 0 for none.
  uint32_t key = 0;
};

struct FrameTraits {
  static constexpr size_t kFrameOverhead = 96;
  using Key = uint32_t;
  static size_t Charge(const QueuedFrame& frame) { return frame.bytes.size() + kFrameOverhead; }
  static std::optional<Key> KeyOf(const QueuedFrame& frame) {
    if (frame.key == 0) return std::nullopt;
    return frame.key;
  }
  static void Fold(QueuedFrame& waiting, QueuedFrame&& newer) { waiting = std::move(newer); }
};

using FrameQueue = queue::BoundedQueue<QueuedFrame, FrameTraits>;
using FrameWorker = queue::Worker<QueuedFrame, FrameTraits>;

}  // namespace netx
