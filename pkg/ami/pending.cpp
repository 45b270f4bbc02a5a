#include "pkg/ami/pending.h"

#include <algorithm>
#include <thread>

namespace ami {
namespace {

constexpr std::chrono::microseconds kSpin{300};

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
  std::lock_guard lock(mu_);
  waiting_.push_back(waiter);
  return waiter;
}

void PendingActions::RemoveLocked(const Waiter* waiter) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const auto& w) { return w.get() == waiter; });
  if (it != waiting_.end()) waiting_.erase(it);
}

bool PendingActions::Deliver(Message&& message) {
  std::string_view id = message.Get("ActionID");
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w->id_ == id; });
  if (it == waiting_.end()) return false;
  Waiter& w = **it;
  // OriginateResponse carries a Response header too: Event decides.
  if (message.Has("Event")) {
    bool ends_list = CompletesList(message);
    w.events_.push_back(std::move(message));
    if (!ends_list) return true;
    if (!w.response_) {
      w.list_end_seen_ = true;  // the response is still on its way
      return true;
    }
    if (!w.list_) return true;
  } else {
    if (w.response_) return true;  // a second response for one ID: keep the first
    w.list_ = AnnouncesList(message);
    w.response_.emplace(std::move(message));
    if (w.list_ && !w.list_end_seen_) return true;
  }
  w.done_ = true;
  w.settled_.store(true, std::memory_order_release);
  w.cv_.notify_one();
  waiting_.erase(it);
  return true;
}

void PendingActions::FailAll() {
  std::lock_guard lock(mu_);
  failed_ = true;
  for (auto& w : waiting_) {
    w->settled_.store(true, std::memory_order_release);
    w->cv_.notify_one();
  }
}

errors::Result<Reply> PendingActions::Wait(const std::shared_ptr<Waiter>& waiter,
                                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (waiting_.size() == 1 && !failed_ && !waiter->done_) {
    // A lone action (a keep-alive, one command's step) is usually answered
    // within a round trip: yielding meanwhile keeps the core awake and
    // spares the sleep and wake-up that a round trip would pay on top.
    lock.unlock();
    auto until = std::min(deadline, std::chrono::steady_clock::now() + kSpin);
    while (!waiter->settled_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    lock.lock();
  }
  waiter->cv_.wait_until(lock, deadline, [&] { return waiter->done_ || failed_; });
  RemoveLocked(waiter.get());
  if (!waiter->response_) {
    return errors::Fail("wait complete response failure, actionID: " + waiter->id_);
  }
  return Reply{std::move(*waiter->response_), std::move(waiter->events_)};
}

}  // namespace ami
