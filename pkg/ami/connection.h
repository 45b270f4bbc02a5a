// One open manager connection: the socket, its parser, the write lock and
// the actions waiting on it. It ends once: MarkLost shuts the socket down,
// which wakes the reader, and fails every wait.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "pkg/ami/client.h"
#include "pkg/ami/parser.h"
#include "pkg/ami/pending.h"
#include "pkg/ami/socket.h"

namespace ami {

class Connection {
 public:
  Connection(Fd fd, size_t max_message_bytes);

  int fd() const { return fd_.get(); }
  // Read only by the task that reads the socket (one at a time).
  Parser& parser() { return parser_; }
  PendingActions& pending() { return pending_; }

  // Writes the action with the given ActionID and waits for its answer.
  errors::Result<Reply> Execute(const Message& action, const std::string& action_id,
                                std::chrono::milliseconds timeout);

  // First call wins, keeps its reason and returns true; the socket is shut
  // down (not closed: the descriptor lives as long as this object) and
  // every wait fails.
  bool MarkLost(std::string reason);
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  std::string loss_reason() const;

 private:
  Fd fd_;
  Parser parser_;
  PendingActions pending_;
  std::mutex write_mu_;  // one action's bytes never interleave with another's
  std::atomic<bool> lost_{false};
  mutable std::mutex reason_mu_;
  std::string loss_reason_;
};

}  // namespace ami
