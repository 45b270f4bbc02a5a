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
// One task takes the messages in: the one that reads the socket. Each
// waiter sleeps on a condition variable of its own, under the table's lock;
// the answers of one read are woken together once the read is through.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "pkg/threads/annotations.h"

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

  // Takes a message that carries an ActionID; one not kept is left as it
  // was. An action it settles is woken by the next WakeSettled, so that a
  // batch of answers read at once costs the reading task no switch to a
  // waiter before it is through. For the reading task alone.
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
  // Puts the waiter in the table under its ID; a waiter there under the
  // same ID loses its entry, key included.
  void EnterLocked(const std::shared_ptr<Waiter>& waiter) REQUIRES(mu_);
  // Settles the waiter: it leaves the table and joins the next wake-up.
  void SettleLocked(std::shared_ptr<Waiter> waiter) REQUIRES(mu_);
  void RefuseListLocked(Waiter& waiter) REQUIRES(mu_);
  bool DiscardedLocked(std::string_view id) const REQUIRES(mu_);
  // What the waiter's action ends with, once it has left the table.
  errors::Result<Reply> Outcome(Waiter& waiter) const;

  const ListLimits limits_;
  mutable threads::Mutex mu_;
  // Keys view the waiters' own IDs.
  std::unordered_map<std::string_view, std::shared_ptr<Waiter>> waiting_ GUARDED_BY(mu_);
  bool failed_ GUARDED_BY(mu_) = false;
  // The last few lists refused, so that the rest of each is dropped quietly.
  std::deque<std::string> refused_ GUARDED_BY(mu_);
  // Settled, not yet woken; the reading task's alone.
  std::vector<std::shared_ptr<Waiter>> settled_;
};

class PendingActions::Waiter {
 public:
  explicit Waiter(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  friend class PendingActions;

  const std::string id_;
  std::condition_variable wake_;
  // Under PendingActions::mu_; the waiter's alone once its wait has ended.
  std::optional<Message> response_;
  std::vector<Message> events_;
  size_t event_bytes_ = 0;
  bool list_ = false;
  bool list_end_seen_ = false;
  bool done_ = false;
  bool refused_ = false;
};

}  // namespace ami
