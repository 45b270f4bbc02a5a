// A first-in first-out queue with a bound on what waits in it, for a
// producer that must never wait on its consumer.
//
// Traits says what an item costs and which items stand for the same thing:
//
//   struct Traits {
//     using Key = ...;                                 // hashable
//     static constexpr size_t kPerKey = ...;           // items of a key that may wait
//     static size_t Charge(const T& item);             // against the bound
//     static std::optional<Key> KeyOf(const T& item);  // nothing: never superseded
//     static void Fold(T& waiting, T&& newer);         // newer folded into waiting
//   };
//
// Items queue in the order pushed. Once kPerKey items of one key wait, a
// newer one supersedes the newest of them in its place: Fold merges it in,
// so one key keeps its order, only states in between are skipped, and the
// last one is never lost. Under any backlog there are thus at most kPerKey
// waiting items per key, whatever the number pushed. An item that does not
// fit under the bound is dropped and counted; waiting items are never
// dropped. A fold is charged again but never refused, so that the newest
// state of a key always stays. Not thread-safe: its owner locks around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace queue {

enum class Pushed : uint8_t { kQueued, kSuperseded, kDropped };

// What a backlog cost, since it was last taken.
struct Losses {
  size_t dropped = 0;     // items refused for want of room
  size_t superseded = 0;  // items folded into a waiting one of their key
  size_t keys = 0;        // distinct keys that had items folded
  bool any() const { return dropped > 0 || superseded > 0; }
};

template <typename T, typename Traits>
class BoundedQueue {
 public:
  using Key = typename Traits::Key;

  explicit BoundedQueue(size_t max_charge) : max_charge_(max_charge) {}

  // Queues the item, folds it into the newest waiting one of its key, or
  // drops it. `ticket`, when given, gets the number of the slot it went to
  // (rising in the order slots were made), or 0 when dropped.
  Pushed Push(T item, uint64_t* ticket = nullptr) {
    const std::optional<Key> key = Traits::KeyOf(item);
    if (key) {
      if (auto it = index_.find(*key);
          it != index_.end() && it->second.waiting >= Traits::kPerKey) {
        Slot& slot = At(it->second.newest);
        charged_ -= slot.charge;
        Traits::Fold(slot.item, std::move(item));
        slot.charge = Traits::Charge(slot.item);
        Charge(slot.charge);
        ++losses_.superseded;
        NoteSkipped(*key);
        if (ticket != nullptr) *ticket = static_cast<uint64_t>(slot.seq);
        return Pushed::kSuperseded;
      }
    }
    const size_t charge = Traits::Charge(item);
    if (charge > max_charge_ - std::min(charged_, max_charge_)) {
      ++losses_.dropped;
      ++dropped_total_;
      if (ticket != nullptr) *ticket = 0;
      return Pushed::kDropped;
    }
    const int64_t seq = next_seq_++;
    if (key) {
      Waiting& w = index_[*key];
      w.newest = seq;
      ++w.waiting;
    }
    slots_.push_back({std::move(item), key, seq, charge});
    Charge(charge);
    if (ticket != nullptr) *ticket = static_cast<uint64_t>(seq);
    return Pushed::kQueued;
  }

  // Puts an item taken earlier back ahead of all others, as when handling it
  // failed for a while; newer items of its key wait behind it as before.
  void Restore(T item) {
    const std::optional<Key> key = Traits::KeyOf(item);
    const int64_t seq = slots_.empty() ? next_seq_++ : slots_.front().seq - 1;
    if (key) {
      auto [it, fresh] = index_.try_emplace(*key);
      if (fresh) it->second.newest = seq;
      ++it->second.waiting;
    }
    const size_t charge = Traits::Charge(item);
    slots_.push_front({std::move(item), key, seq, charge});
    Charge(charge);
  }

  // The oldest item, or nothing when the queue is empty.
  std::optional<T> Pop(uint64_t* ticket = nullptr) {
    if (slots_.empty()) return std::nullopt;
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot.key) {
      auto it = index_.find(*slot.key);
      if (--it->second.waiting == 0) index_.erase(it);
    }
    charged_ -= slot.charge;
    if (ticket != nullptr) *ticket = static_cast<uint64_t>(slot.seq);
    return std::move(slot.item);
  }

  bool empty() const { return slots_.empty(); }
  size_t size() const { return slots_.size(); }
  size_t charged() const { return charged_; }
  size_t max_charge() const { return max_charge_; }
  // The most ever charged at once, and the most items ever waiting.
  size_t peak_charge() const { return peak_charge_; }
  size_t peak_size() const { return peak_size_; }

  // Losses since the last call; counting starts again from zero.
  Losses TakeLosses() {
    skipped_.clear();
    return std::exchange(losses_, {});
  }
  size_t dropped_total() const { return dropped_total_; }

 private:
  struct Slot {
    T item;
    std::optional<Key> key;
    int64_t seq;
    size_t charge;
  };
  // A key's waiting items: how many, and the newest one's slot.
  struct Waiting {
    size_t waiting = 0;
    int64_t newest = 0;
  };

  Slot& At(int64_t seq) { return slots_[static_cast<size_t>(seq - slots_.front().seq)]; }

  void Charge(size_t charge) {
    charged_ += charge;
    peak_charge_ = std::max(peak_charge_, charged_);
    peak_size_ = std::max(peak_size_, slots_.size());
  }

  // Keys are remembered up to a cap, so a long stall over ever new keys
  // cannot grow the set without end; past it each fold counts as a key.
  void NoteSkipped(const Key& key) {
    if (skipped_.size() >= kMaxSkippedKeys) {
      ++losses_.keys;
      return;
    }
    if (skipped_.insert(key).second) ++losses_.keys;
  }

  static constexpr size_t kMaxSkippedKeys = 65536;

  const size_t max_charge_;
  std::deque<Slot> slots_;  // seq rises by one from front to back
  std::unordered_map<Key, Waiting> index_;
  std::unordered_set<Key> skipped_;
  int64_t next_seq_ = 1;
  size_t charged_ = 0;
  size_t peak_charge_ = 0;
  size_t peak_size_ = 0;
  size_t dropped_total_ = 0;
  Losses losses_;
};

}  // namespace queue
