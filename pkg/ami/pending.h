// The actions of one connection that wait for their answers, and the rule
// that pairs responses and events with them by ActionID.
//
// A response completes its action unless its Message announces a list
// ("follow"/"Follow", but not "Command output follows"); a list completes
// with the first of its events whose Event holds "Complete" or
// "DBGetResponse", or whose EventList holds "Complete". That event is kept
// with the others. A list that outgrows its bound fails its action, and the
// rest of it is dropped.
//
// One task takes the messages in. The actions that one read settles are
// woken as a batch: the taking task wakes the first, and each waiter woken
// wakes two more before it returns, so the wake-ups of a large batch run on
// many threads at once instead of one after another on the taking task.
// Each waiter sleeps on a futex of its own and is woken once, and only if it
// sleeps; no answer wakes anyone else.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace ami {

// How much one action may gather: past either bound its list is refused.
struct ListLimits {
  size_t max_events = 10'000;
  size_t max_bytes = size_t{4} << 20;
};

class PendingActions {
 public:
  class Waiter;

  // What became of a message handed to Take.
  enum class Taken {
    kKept,       // it belongs to a waiting action
    kDiscarded,  // it belongs to a list that outgrew its bound
    kUnclaimed,  // no waiting action has its ID (a late answer, another session's)
  };

  explicit PendingActions(ListLimits limits = {}) : limits_(limits) {}

  // Registers an action before it is written, so no answer can slip by.
  std::shared_ptr<Waiter> Add(std::string action_id);

  // Takes a message that carries an ActionID. An action it settles is woken
  // by the next WakeSettled, so that a batch of answers read at once costs
  // the reading task no switch to a waiter before it is through.
  Taken Take(Message&& message);
  void WakeSettled();
  // Take and WakeSettled at once; false when the message was not kept.
  bool Deliver(Message&& message);

  // The connection is gone: every wait ends now, and later ones at once.
  void FailAll();

  // Waits until the action completes, the deadline passes or the connection
  // is lost, then forgets it. The response, if it came, is returned with the
  // events so far; otherwise "wait complete response failure, actionID: ".
  // A list past its bound gives "action list too long, actionID: ".
  errors::Result<Reply> Wait(const std::shared_ptr<Waiter>& waiter,
                             std::chrono::steady_clock::time_point deadline);

  // Whether the rule above makes a response announce a list.
  static bool AnnouncesList(const Message& response);
  static bool CompletesList(const Message& event);

 private:
  // Settles the waiter: it leaves the table and joins the next wake-up.
  void SettleLocked(std::shared_ptr<Waiter> waiter);
  void RefuseListLocked(Waiter& waiter);
  bool DiscardedLocked(std::string_view id) const;

  const ListLimits limits_;
  std::mutex mu_;
  // Keys view the waiters' own IDs.
  std::unordered_map<std::string_view, std::shared_ptr<Waiter>> waiting_;
  bool failed_ = false;
  // The last few lists refused, so that the rest of each is dropped quietly.
  std::deque<std::string> refused_;
  // Settled, not yet woken; only the taking task touches it.
  std::vector<std::shared_ptr<Waiter>> settled_;
};

class PendingActions::Waiter {
 public:
  explicit Waiter(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  friend class PendingActions;
  enum State : uint32_t { kOpen = 0, kSettled = 1, kSleeping = 2, kFailed = 3 };

  using Batch = std::vector<std::shared_ptr<Waiter>>;

  void Wake(State to);
  // Sleeps while the state is open; false at the deadline.
  bool Sleep(std::chrono::steady_clock::time_point deadline);
  // For a waiter known to be settled: sleeps until its wake-up comes (it is
  // on its way), then wakes its share of the batch.
  void AwaitSettledAndPassOn();
  void PassOn();

  const std::string id_;
  // Under PendingActions::mu_ while in the table; the waiter's alone once
  // the state reads kSettled or it has left the table.
  std::optional<Message> response_;
  std::vector<Message> events_;
  size_t event_bytes_ = 0;
  bool list_ = false;
  bool list_end_seen_ = false;
  bool done_ = false;
  bool refused_ = false;
  // Set by the taking task before the waiter's wake-up, read by the waiter
  // after it; the waiter drops it once it has woken its share.
  std::shared_ptr<const Batch> batch_;
  size_t index_ = 0;
  std::atomic<uint32_t> state_{kOpen};
};

}  // namespace ami
