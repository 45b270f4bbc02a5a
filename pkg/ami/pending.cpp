#include "pkg/ami/pending.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "pkg/net/deadline_io.h"

namespace ami {
namespace {

using Clock = std::chrono::steady_clock;

// How many of a batch each waiter woken wakes in turn: more make the chain
// shorter and each waiter's return later.
constexpr size_t kFanOut = 2;

// How many refused lists are remembered for dropping their rest quietly.
constexpr size_t kRefusedKept = 16;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != text.npos;
}

long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* at) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value,
                   at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

bool PendingActions::AnnouncesList(const Message& response) {
  std::string_view message = response.Get("Message");
  return (Contains(message, "follow") || Contains(message, "Follow")) &&
         !Contains(message, "Command output follows");
}

bool PendingActions::CompletesList(const Message& event) {
  std::string_view name = event.Get("Event");
  return Contains(name, "Complete") || Contains(name, "DBGetResponse") ||
         Contains(event.Get("EventList"), "Complete");
}

void PendingActions::Waiter::Wake(State to, bool kick) {
  uint32_t was = state_.load(std::memory_order_relaxed);
  // A failure never undoes a settlement: the settled waiter owes its batch
  // the wake-ups it passes on.
  do {
    if (to == kFailed && was == kSettled) return;
  } while (!state_.compare_exchange_weak(was, to, std::memory_order_acq_rel));
  if (was == kSleeping) Futex(state_, FUTEX_WAKE, 1, nullptr);
  if (was == kLeading && kick) lead_wait_->Kick();
}

bool PendingActions::BeginLeading(Waiter& w, netx::SocketWait& wait) {
  w.lead_wait_ = &wait;
  uint32_t open = Waiter::kOpen;
  return w.state_.compare_exchange_strong(open, Waiter::kLeading, std::memory_order_acq_rel);
}

bool PendingActions::Leading(const Waiter& w) {
  return w.state_.load(std::memory_order_acquire) == Waiter::kLeading;
}

void PendingActions::EndLeading(Waiter& w) {
  uint32_t leading = Waiter::kLeading;
  w.state_.compare_exchange_strong(leading, Waiter::kOpen, std::memory_order_acq_rel);
}

bool PendingActions::Waiter::Sleep(Clock::time_point deadline) {
  const timespec at = netx::MonotonicTimespec(deadline);  // FUTEX_WAIT_BITSET's clock
  for (;;) {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kOpen) {
      if (!state_.compare_exchange_weak(state, kSleeping, std::memory_order_acq_rel)) continue;
      state = kSleeping;
    }
    if (state != kSleeping) return true;
    if (Futex(state_, FUTEX_WAIT_BITSET, kSleeping, &at) != 0 && errno == ETIMEDOUT) {
      return state_.load(std::memory_order_acquire) != kSleeping;
    }
  }
}

void PendingActions::Waiter::AwaitSettledAndPassOn() {
  for (;;) {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kSettled) break;
    if (state != kSleeping) {
      if (!state_.compare_exchange_weak(state, kSleeping, std::memory_order_acq_rel)) continue;
    }
    // No deadline needed: the wake-up is already on its way down the batch.
    Futex(state_, FUTEX_WAIT_BITSET, kSleeping, nullptr);
  }
  PassOn();
}

void PendingActions::Waiter::PassOn() {
  std::shared_ptr<const Batch> batch = std::move(batch_);
  if (!batch) return;
  const size_t first = kFanOut * index_ + 1;
  for (size_t child = first; child < first + kFanOut && child < batch->size(); ++child) {
    (*batch)[child]->Wake(kSettled);
  }
}

std::shared_ptr<PendingActions::Waiter> PendingActions::Add(std::string action_id) {
  auto waiter = std::make_shared<Waiter>(std::move(action_id));
  std::lock_guard lock(mu_);
  if (failed_) {
    waiter->state_.store(Waiter::kFailed, std::memory_order_relaxed);
  } else {
    EnterLocked(waiter);
  }
  return waiter;
}

std::shared_ptr<PendingActions::Waiter> PendingActions::AddHandled(std::string action_id,
                                                                   Clock::time_point deadline,
                                                                   ReplyHandler done, bool& first) {
  auto waiter = std::make_shared<Waiter>(std::move(action_id));
  waiter->deadline_ = deadline;
  waiter->on_done_ = std::move(done);
  {
    std::lock_guard lock(mu_);
    if (!failed_) {
      while (!handled_.empty() && handled_.front()->done_) handled_.pop_front();
      first = handled_.empty();
      EnterLocked(waiter);
      handled_.push_back(waiter);
      return waiter;
    }
  }
  RunHandler(*waiter, errors::Fail(errors::Code::kTimeout,
                                   "wait complete response failure, actionID: " + waiter->id_));
  return nullptr;
}

Clock::time_point PendingActions::NextHandledDeadline() {
  std::lock_guard lock(mu_);
  while (!handled_.empty() && handled_.front()->done_) handled_.pop_front();
  return handled_.empty() ? Clock::time_point::max() : handled_.front()->deadline_;
}

void PendingActions::ExpireHandled(Clock::time_point now) {
  std::vector<std::shared_ptr<Waiter>> expired;
  {
    std::lock_guard lock(mu_);
    while (!handled_.empty() && (handled_.front()->done_ || handled_.front()->deadline_ <= now)) {
      std::shared_ptr<Waiter> w = std::move(handled_.front());
      handled_.pop_front();
      if (w->done_) continue;
      w->done_ = true;
      // A later waiter with this ID may have taken the entry over.
      auto it = waiting_.find(std::string_view(w->id_));
      if (it != waiting_.end() && it->second == w) waiting_.erase(it);
      expired.push_back(std::move(w));
    }
  }
  for (auto& w : expired) RunHandler(*w, Outcome(*w));
}

void PendingActions::FailHandled() {
  ExpireHandled(Clock::time_point::max());
}

void PendingActions::RunHandler(Waiter& w, errors::Result<Reply> outcome) {
  // The handler goes with its call: what it holds is let go of at once.
  ReplyHandler done = std::move(w.on_done_);
  done(std::move(outcome));
}

void PendingActions::EnterLocked(const std::shared_ptr<Waiter>& waiter) {
  const std::string_view id(waiter->id_);
  auto [it, entered] = waiting_.try_emplace(id, waiter);
  if (entered) return;
  // Assigning would keep the old key, a view of an ID whose waiter may end
  // before the entry does.
  waiting_.erase(it);
  waiting_.emplace(id, waiter);
}

void PendingActions::SettleLocked(std::shared_ptr<Waiter> waiter) {
  waiter->done_ = true;
  waiting_.erase(std::string_view(waiter->id_));
  if (waiter->on_done_) ++handled_settled_;
  settled_.push_back(std::move(waiter));
}

void PendingActions::RefuseListLocked(Waiter& w) {
  w.refused_ = true;
  std::vector<Message>().swap(w.events_);  // the memory goes back at once
  refused_.push_back(w.id_);
  if (refused_.size() > kRefusedKept) refused_.pop_front();
}

bool PendingActions::DiscardedLocked(std::string_view id) const {
  return std::find(refused_.begin(), refused_.end(), id) != refused_.end();
}

PendingActions::Taken PendingActions::Take(Message&& message) {
  std::string_view id = message.Get("ActionID");
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return DiscardedLocked(id) ? Taken::kDiscarded : Taken::kUnclaimed;
  std::shared_ptr<Waiter>& slot = it->second;
  Waiter& w = *slot;
  // OriginateResponse carries a Response header too: Event decides.
  if (message.Has("Event")) {
    bool ends_list = CompletesList(message);
    w.event_bytes_ += message.footprint();
    if (w.events_.size() >= limits_.max_events || w.event_bytes_ > limits_.max_bytes) {
      RefuseListLocked(w);
      SettleLocked(slot);
      return Taken::kDiscarded;
    }
    w.events_.push_back(std::move(message));
    if (!ends_list) return Taken::kKept;
    if (!w.response_) {
      w.list_end_seen_ = true;  // the response is still on its way
      return Taken::kKept;
    }
    if (!w.list_) return Taken::kKept;
  } else {
    if (w.response_) return Taken::kKept;  // a second response for one ID: keep the first
    w.list_ = AnnouncesList(message);
    w.response_.emplace(std::move(message));
    if (w.list_ && !w.list_end_seen_) return Taken::kKept;
  }
  SettleLocked(slot);
  return Taken::kKept;
}

void PendingActions::WakeSettled(Waiter* reader) {
  if (settled_.empty()) return;
  // Reused from read to read: a fresh vector as large as a read's answers
  // each time would make the allocator gather its free lists each time.
  std::vector<std::shared_ptr<Waiter>> handled;
  handled.swap(handled_run_);
  if (handled_settled_ > 0) {
    // Their handlers run here, after the threads that wait are on their way.
    size_t kept = 0;
    for (auto& w : settled_) {
      if (w->on_done_) {
        handled.push_back(std::move(w));
      } else {
        settled_[kept++] = std::move(w);
      }
    }
    settled_.resize(kept);
    handled_settled_ = 0;
  }
  WakeSleepers(reader);
  for (auto& w : handled) RunHandler(*w, Outcome(*w));
  handled.clear();
  handled_run_.swap(handled);
}

void PendingActions::WakeSleepers(Waiter* reader) {
  if (settled_.empty()) return;
  if (reader) {
    auto it = std::find_if(settled_.begin(), settled_.end(),
                           [&](const auto& w) { return w.get() == reader; });
    if (it != settled_.end()) std::iter_swap(settled_.begin(), it);
  }
  const bool kick = settled_.front().get() != reader;
  if (settled_.size() == 1) {
    settled_.front()->Wake(Waiter::kSettled, kick);
    settled_.clear();
    return;
  }
  auto batch = std::make_shared<Waiter::Batch>();
  batch->swap(settled_);
  settled_.reserve(batch->size());
  for (size_t i = 0; i < batch->size(); ++i) {
    (*batch)[i]->batch_ = batch;
    (*batch)[i]->index_ = i;
  }
  batch->front()->Wake(Waiter::kSettled, kick);
}

bool PendingActions::Deliver(Message&& message) {
  Taken taken = Take(std::move(message));
  WakeSettled();
  return taken == Taken::kKept;
}

void PendingActions::FailAll() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    failed_ = true;
    for (auto& [id, w] : waiting_) waiting.push_back(w);
  }
  // They stay in the table: each takes itself out under the lock.
  for (auto& w : waiting) w->Wake(Waiter::kFailed);
}

errors::Result<Reply> PendingActions::Wait(const std::shared_ptr<Waiter>& waiter,
                                           Clock::time_point deadline) {
  Waiter& w = *waiter;
  if (w.Sleep(deadline) && w.state_.load(std::memory_order_acquire) == Waiter::kSettled) {
    w.PassOn();
  } else {
    // Out of time or failed: the taking task may still be at it until the
    // waiter leaves the table.
    bool settled = false;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(std::string_view(w.id_));
      if (it != waiting_.end() && it->second == waiter) waiting_.erase(it);
      settled = w.done_;
    }
    // Settled meanwhile: its wake-up, and the ones it passes on, are due.
    if (settled) w.AwaitSettledAndPassOn();
  }
  return Outcome(w);
}

errors::Result<Reply> PendingActions::Outcome(Waiter& w) const {
  if (w.refused_) {
    return errors::Fail(errors::Code::kInvalid,
                        "action list too long, actionID: " + w.id_ + " (more than " +
                            std::to_string(limits_.max_events) + " events or " +
                            std::to_string(limits_.max_bytes) + " bytes)");
  }
  if (!w.response_) {
    return errors::Fail(errors::Code::kTimeout,
                        "wait complete response failure, actionID: " + w.id_);
  }
  return Reply{std::move(*w.response_), std::move(w.events_)};
}

}  // namespace ami
