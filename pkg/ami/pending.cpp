#include "pkg/ami/pending.h"

#include <algorithm>

namespace ami {
namespace {

using Clock = std::chrono::steady_clock;

// How many refused lists are remembered for dropping their rest quietly.
constexpr size_t kRefusedKept = 16;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != text.npos;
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

std::shared_ptr<PendingActions::Waiter> PendingActions::Add(std::string action_id) {
  auto waiter = std::make_shared<Waiter>(std::move(action_id));
  threads::MutexLock lock(mu_);
  if (!failed_) EnterLocked(waiter);
  return waiter;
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
  threads::MutexLock lock(mu_);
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

void PendingActions::WakeSettled() {
  // Outside the lock: a waiter woken finds it free.
  for (auto& w : settled_) w->wake_.notify_one();
  settled_.clear();
}

bool PendingActions::Deliver(Message&& message) {
  Taken taken = Take(std::move(message));
  WakeSettled();
  return taken == Taken::kKept;
}

void PendingActions::FailAll() {
  threads::MutexLock lock(mu_);
  failed_ = true;
  for (auto& [id, w] : waiting_) w->wake_.notify_one();
}

errors::Result<Reply> PendingActions::Wait(const std::shared_ptr<Waiter>& waiter,
                                           Clock::time_point deadline) {
  Waiter& w = *waiter;
  {
    threads::MutexLock lock(mu_);
    while (!w.done_ && !failed_) {
      if (w.wake_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    }
    if (!w.done_) {
      // Out of time or failed. A later waiter with this ID may have taken
      // the entry over.
      auto it = waiting_.find(std::string_view(w.id_));
      if (it != waiting_.end() && it->second == waiter) waiting_.erase(it);
    }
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
