// A first-in first-out queue with a bound on what waits in it, for a
// producer that must never wait on its consumer.
//
// Traits says what an item costs and which items stand for the same thing:
//
//   struct Traits {
//     using Key = ...;                                 // hashable
//     static size_t Charge(const T& item);             // against the bound
//     static std::optional<Key> KeyOf(const T& item);  // nothing: never folded
//     static void Fold(T& waiting, T&& newer);         // newer folded into waiting
//   };
//
// While there is room the queue is exact: every item waits on its own, in
// the order pushed. It folds only under pressure, that is while the queue
// is full (an item found no room since the queue was last empty) or its
// oldest item has waited longer than max_wait:
//   - A newer item of a key that has items waiting folds into them: the
//     key's waiting items fold into its newest, in that one's place, and
//     the newer item folds into it. So under pressure a key has one item
//     waiting, holding its newest state.
//   - Pop does the same to the key of the oldest item before taking it, so
//     a backlog is worked off in the time of one item per key.
//   - An item that finds no room while its key has nothing waiting makes
//     room by folding other keys' waiting items into their newest.
//   - Only when every waiting item is its key's only one is an item that
//     does not fit dropped, and counted. A fold is never refused.
// A key's items thus keep their order, and its newest state is never lost
// while the keys fit. Not thread-safe: its owner locks around it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace queue {

using Clock = std::chrono::steady_clock;

// How long the oldest item may wait before the queue counts as behind.
inline constexpr std::chrono::milliseconds kDefaultMaxWait{250};

enum class Pushed : uint8_t { kQueued, kSuperseded, kDropped };

// What a backlog cost, since it was last taken.
struct Losses {
  size_t dropped = 0;       // items refused for want of room
  size_t dropped_keys = 0;  // distinct keys among them: they lost a state
  size_t superseded = 0;    // items folded into a newer one of their key
  size_t keys = 0;          // distinct keys that had items folded
  bool full = false;        // an item found no room
  bool any() const { return dropped > 0 || superseded > 0; }
};

template <typename T, typename Traits>
class BoundedQueue {
 public:
  using Key = typename Traits::Key;

  explicit BoundedQueue(size_t max_charge, std::chrono::nanoseconds max_wait = kDefaultMaxWait)
      : max_charge_(max_charge), max_wait_(max_wait) {}

  // Queues the item, folds it into its key's waiting one, or drops it (see
  // above). `ticket`, when given, gets the number of the slot it went to
  // (rising in the order slots were made), or 0 when dropped.
  Pushed Push(T item, uint64_t* ticket = nullptr, Clock::time_point now = Clock::now()) {
    const std::optional<Key> key = Traits::KeyOf(item);
    const size_t charge = Traits::Charge(item);
    if (!Fits(charge)) {
      full_ = true;
      losses_.full = true;
    }
    if (key) {
      if (auto it = index_.find(*key); it != index_.end() && UnderPressure(now)) {
        Slot& slot = *Collapse(*key, it->second);
        charged_ -= slot.charge;
        Traits::Fold(slot.item, std::move(item));
        Recharge(slot);
        NoteSkipped(*key, 1);
        if (ticket != nullptr) *ticket = slot.seq;
        return Pushed::kSuperseded;
      }
    }
    MakeRoom(charge);
    if (!Fits(charge)) {
      ++losses_.dropped;
      ++dropped_total_;
      ++loss_events_;
      if (key) NoteDropped(*key);
      if (ticket != nullptr) *ticket = 0;
      return Pushed::kDropped;
    }
    const uint64_t seq = next_seq_++;
    slots_.push_back({std::move(item), key, seq, charge, now, false});
    if (key) Index(*key).push_back(std::prev(slots_.end()));
    Charge(charge);
    if (ticket != nullptr) *ticket = seq;
    return Pushed::kQueued;
  }

  // Puts an item taken earlier back ahead of all others, as when handling it
  // failed for a while; newer items of its key wait behind it as before. It
  // counts as having waited too long: the queue is behind.
  void Restore(T item) {
    const std::optional<Key> key = Traits::KeyOf(item);
    const uint64_t seq = slots_.empty() ? next_seq_++ : slots_.front().seq - 1;
    const size_t charge = Traits::Charge(item);
    slots_.push_front({std::move(item), key, seq, charge, Clock::time_point{}, true});
    if (key) Index(*key).push_front(slots_.begin());
    Charge(charge);
  }

  // The oldest item, or nothing when the queue is empty. Under pressure the
  // oldest item's key has its waiting items folded into its newest first.
  std::optional<T> Pop(uint64_t* ticket = nullptr, Clock::time_point now = Clock::now()) {
    while (!slots_.empty()) {
      const std::optional<Key> key = slots_.front().key;
      if (!key || !UnderPressure(now)) break;
      auto it = index_.find(*key);
      if (it->second.size() < 2) break;
      Collapse(*key, it->second);
    }
    if (slots_.empty()) return std::nullopt;
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot.key) Unindex(*slot.key);
    charged_ -= slot.charge;
    if (slots_.empty()) full_ = false;
    if (ticket != nullptr) *ticket = slot.seq;
    return std::move(slot.item);
  }

  bool empty() const { return slots_.empty(); }
  size_t size() const { return slots_.size(); }
  size_t charged() const { return charged_; }
  size_t max_charge() const { return max_charge_; }
  // The most ever charged at once, and the most items ever waiting.
  size_t peak_charge() const { return peak_charge_; }
  size_t peak_size() const { return peak_size_; }

  // Full, or the oldest item has waited longer than max_wait.
  bool UnderPressure(Clock::time_point now) const {
    if (full_) return true;
    if (slots_.empty()) return false;
    const Slot& oldest = slots_.front();
    return oldest.restored || now - oldest.at > max_wait_;
  }

  // Losses since the last call; counting starts again from zero.
  Losses TakeLosses() {
    skipped_.clear();
    lost_.clear();
    return std::exchange(losses_, {});
  }
  size_t dropped_total() const { return dropped_total_; }
  // Rises with every item folded or dropped: whether a loss happened.
  uint64_t loss_events() const { return loss_events_; }

 private:
  struct Slot {
    T item;
    std::optional<Key> key;
    uint64_t seq;
    size_t charge;
    Clock::time_point at;  // when pushed
    bool restored;         // put back after a failure
  };
  using Slots = std::list<Slot>;
  // A key's waiting slots, oldest first.
  using KeySlots = std::deque<typename Slots::iterator>;

  bool Fits(size_t charge) const { return charge <= max_charge_ - std::min(charged_, max_charge_); }

  KeySlots& Index(const Key& key) {
    KeySlots& slots = index_[key];
    if (slots.size() == 1) several_.insert(key);
    return slots;
  }

  void Unindex(const Key& key) {
    auto it = index_.find(key);
    it->second.pop_front();
    if (it->second.size() < 2) several_.erase(key);
    if (it->second.empty()) index_.erase(it);
  }

  // Folds the key's waiting items into its newest, which keeps its place;
  // returns that one.
  typename Slots::iterator Collapse(const Key& key, KeySlots& slots) {
    const typename Slots::iterator newest = slots.back();
    if (slots.size() == 1) return newest;
    T merged = std::move(slots.front()->item);
    bool restored = false;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (i > 0) Traits::Fold(merged, std::move(slots[i]->item));
      restored = restored || slots[i]->restored;
      charged_ -= slots[i]->charge;
      if (slots[i] != newest) slots_.erase(slots[i]);
    }
    NoteSkipped(key, slots.size() - 1);
    newest->item = std::move(merged);
    newest->restored = restored;
    Recharge(*newest);
    slots.assign(1, newest);
    several_.erase(key);
    return newest;
  }

  // Folds other keys until the charge fits or every key has one waiting.
  void MakeRoom(size_t charge) {
    while (!Fits(charge) && !several_.empty()) {
      const Key key = *several_.begin();
      Collapse(key, index_.find(key)->second);
    }
  }

  void Recharge(Slot& slot) {
    slot.charge = Traits::Charge(slot.item);
    Charge(slot.charge);
  }

  void Charge(size_t charge) {
    charged_ += charge;
    peak_charge_ = std::max(peak_charge_, charged_);
    peak_size_ = std::max(peak_size_, slots_.size());
  }

  // Keys are remembered up to a cap, so a long stall over ever new keys
  // cannot grow the sets without end; past it each loss counts as a key.
  void NoteSkipped(const Key& key, size_t states) {
    losses_.superseded += states;
    loss_events_ += states;
    if (skipped_.size() >= kMaxNotedKeys || skipped_.insert(key).second) ++losses_.keys;
  }
  void NoteDropped(const Key& key) {
    if (lost_.size() >= kMaxNotedKeys || lost_.insert(key).second) ++losses_.dropped_keys;
  }

  static constexpr size_t kMaxNotedKeys = 65536;

  const size_t max_charge_;
  const std::chrono::nanoseconds max_wait_;
  Slots slots_;  // seq rises from front to back
  std::unordered_map<Key, KeySlots> index_;
  std::unordered_set<Key> several_;  // keys with more than one item waiting
  std::unordered_set<Key> skipped_;
  std::unordered_set<Key> lost_;
  uint64_t next_seq_ = 1;
  size_t charged_ = 0;
  bool full_ = false;  // an item found no room since the queue was empty
  size_t peak_charge_ = 0;
  size_t peak_size_ = 0;
  size_t dropped_total_ = 0;
  uint64_t loss_events_ = 0;
  Losses losses_;
};

}  // namespace queue
