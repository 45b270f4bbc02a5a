// The actions of one connection that wait for their answers, and the rule
// that pairs responses and events with them by ActionID.
//
// A response completes its action unless its Message announces a list
// ("follow"/"Follow", but not "Command output follows"); a list completes
// with the first of its events whose Event holds "Complete" or
// "DBGetResponse", or whose EventList holds "Complete". That event is kept
// with the others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ami/client.h"
#include "pkg/ami/message.h"
#include "pkg/errors/error.h"

namespace ami {

class PendingActions {
 public:
  class Waiter;

  // Registers an action before it is written, so no answer can slip by.
  std::shared_ptr<Waiter> Add(std::string action_id);

  // Takes a message that carries an ActionID; false when no waiting action
  // has that ID (a late answer, another session's OriginateResponse).
  bool Deliver(Message&& message);

  // The connection is gone: every wait ends now, and later ones at once.
  void FailAll();

  // Waits until the action completes, the deadline passes or the connection
  // is lost, then forgets it. The response, if it came, is returned with the
  // events so far; otherwise "wait complete response failure, actionID: ".
  errors::Result<Reply> Wait(const std::shared_ptr<Waiter>& waiter,
                             std::chrono::steady_clock::time_point deadline);

  // Whether the rule above makes a response announce a list.
  static bool AnnouncesList(const Message& response);
  static bool CompletesList(const Message& event);

 private:
  void RemoveLocked(const Waiter* waiter);

  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiting_;  // few at a time: a scan beats a hash
  bool failed_ = false;
};

class PendingActions::Waiter {
 public:
  explicit Waiter(std::string id) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  friend class PendingActions;
  std::string id_;
  std::condition_variable cv_;
  std::optional<Message> response_;
  std::vector<Message> events_;
  bool list_ = false;
  bool list_end_seen_ = false;
  bool done_ = false;
  std::atomic<bool> settled_{false};  // done_ or failed, for a wait that spins
};

}  // namespace ami
