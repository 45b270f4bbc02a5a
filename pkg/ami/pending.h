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
// One task at a time takes the messages in: whoever reads the socket. The
// actions that one read settles are woken as a batch: the taking task wakes
// the first, and each waiter woken wakes two more before it returns, so the
// wake-ups of a large batch run on many threads at once instead of one after
// another on the taking task. Each waiter sleeps on a futex of its own and
// is woken once, and only if it sleeps; no answer wakes anyone else.
//
// A waiter may instead lead: wait on the socket itself and read its own
// answer. Settling a leader that waits on the socket kicks that wait.
//
// An action may also wait without a thread: its handler gets the answer on
// the taking task, when the answer is taken, when the reading task finds
// its time up, or when the connection is given up.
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
#include "pkg/net/socket_wait.h"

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

  // Registers an action whose answer goes to `done`. The caller holds the
  // waiter returned, whose id it writes, until the action is queued. When
  // the connection has failed already, `done` gets its failure at once and
  // the waiter is null. `first` tells whether it is now the earliest
  // deadline of all such actions.
  std::shared_ptr<Waiter> AddHandled(std::string action_id,
                                     std::chrono::steady_clock::time_point deadline,
                                     ReplyHandler done, bool& first);
  // The earliest deadline of the handled actions still open.
  std::chrono::steady_clock::time_point NextHandledDeadline();
  // Hands the handled actions whose time is up their failure (or the
  // answer so far); for the taking task.
  void ExpireHandled(std::chrono::steady_clock::time_point now);
  // After FailAll: every handled action left gets its failure now; for the
  // taking task.
  void FailHandled();
  // Whether the next WakeSettled runs handlers.
  bool HandlersSettled() const { return handled_settled_ > 0; }

  // Takes a message that carries an ActionID; one not kept is left as it
  // was. An action it settles is woken
  // by the next WakeSettled, so that a batch of answers read at once costs
  // the reading task no switch to a waiter before it is through.
  Taken Take(Message&& message);
  // `reader`, when it is the waiter of the taking task and among those
  // settled, is woken first and without a kick: it passes the batch on.
  void WakeSettled(Waiter* reader = nullptr);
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

  // A waiter that waits on the socket for its own answer: false when it is
  // settled or failed already. Until EndLeading, settling it kicks `wait`.
  // The waiter must not lead when it comes to Wait.
  static bool BeginLeading(Waiter& waiter, netx::SocketWait& wait);
  static bool Leading(const Waiter& waiter);
  static void EndLeading(Waiter& waiter);

  // Whether the rule above makes a response announce a list.
  static bool AnnouncesList(const Message& response);
  static bool CompletesList(const Message& event);

 private:
  // Puts the waiter in the table under its ID; a waiter there under the
  // same ID loses its entry, key included.
  void EnterLocked(const std::shared_ptr<Waiter>& waiter);
  // Settles the waiter: it leaves the table and joins the next wake-up.
  void SettleLocked(std::shared_ptr<Waiter> waiter);
  // What the waiter's action ends with; the waiter is settled or out of
  // the table.
  errors::Result<Reply> Outcome(Waiter& waiter) const;
  static void RunHandler(Waiter& waiter, errors::Result<Reply> outcome);
  void RefuseListLocked(Waiter& waiter);
  void WakeSleepers(Waiter* reader);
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
  size_t handled_settled_ = 0;                        // of settled_, those with a handler
  std::vector<std::shared_ptr<Waiter>> handled_run_;  // the taking task's, kept for its room
  // Handled actions by deadline (all have the same time-out); some may be
  // done already. Under mu_.
  std::deque<std::shared_ptr<Waiter>> handled_;
};

class PendingActions::Waiter {
 public:
  explicit Waiter(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  friend class PendingActions;
  enum State : uint32_t { kOpen = 0, kSettled = 1, kSleeping = 2, kFailed = 3, kLeading = 4 };

  using Batch = std::vector<std::shared_ptr<Waiter>>;

  // `kick`: whether a leader's wait on the socket is to be kicked.
  void Wake(State to, bool kick = true);
  // Sleeps while the state is open; false at the deadline.
  bool Sleep(std::chrono::steady_clock::time_point deadline);
  // For a waiter known to be settled: sleeps until its wake-up comes (it is
  // on its way), then wakes its share of the batch.
  void AwaitSettledAndPassOn();
  void PassOn();

  const std::string id_;
  // Set before the waiter is in the table, for a handled action.
  ReplyHandler on_done_;
  std::chrono::steady_clock::time_point deadline_;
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
  // Set before the state reads kLeading, read by whoever finds it so.
  netx::SocketWait* lead_wait_ = nullptr;
  std::atomic<uint32_t> state_{kOpen};
};

}  // namespace ami
