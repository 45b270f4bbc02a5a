// One open manager connection: the socket, its parser, the actions waiting
// on it and the bytes on their way out. It ends once: MarkLost shuts the
// socket down, which wakes the reader, and fails every wait.
//
// Concurrent actions share their writes: each appends its bytes to the
// outgoing batch under a short lock, and the first to find no write under
// way writes the batch, and whatever joins it meanwhile, in one call each.
// A write that cannot finish before that action's deadline means a PBX that
// no longer reads: the connection is lost. No lock is held while writing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "pkg/ami/client.h"
#include "pkg/ami/parser.h"
#include "pkg/ami/pending.h"
#include "pkg/net/fd.h"

namespace ami {

class Connection {
 public:
  Connection(netx::Fd fd, size_t max_message_bytes, ListLimits list_limits = {});

  int fd() const { return fd_.get(); }
  // Read only by the task that reads the socket (one at a time).
  Parser& parser() { return parser_; }
  PendingActions& pending() { return pending_; }

  // Writes the action with the given ActionID and waits for its answer, the
  // whole by `deadline`.
  errors::Result<Reply> Execute(const Message& action, const std::string& action_id,
                                std::chrono::steady_clock::time_point deadline);

  // Writes what a writer left when its own time ran out, if anything; the
  // reading task calls it after each read.
  void FlushStranded(std::chrono::steady_clock::time_point deadline);

  // First call wins, keeps its reason and returns true; the socket is shut
  // down (not closed: the descriptor lives as long as this object) and
  // every wait fails.
  bool MarkLost(std::string reason);
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  std::string loss_reason() const;

 private:
  // Writes batches until none is left; the caller is the one writer.
  void Flush(std::chrono::steady_clock::time_point deadline);

  netx::Fd fd_;
  Parser parser_;
  PendingActions pending_;

  std::mutex out_mu_;
  std::string queued_;                 // under out_mu_: actions not yet taken by the writer
  bool writing_ = false;               // under out_mu_: someone is in Flush
  std::string in_flight_;              // the writer's alone: the batch being written
  std::atomic<bool> stranded_{false};  // bytes queued with no writer

  std::atomic<bool> lost_{false};
  mutable std::mutex reason_mu_;
  std::string loss_reason_;
};

}  // namespace ami
