// One open manager connection: the socket, its parser, the actions waiting
// on it and the bytes on their way out. It ends once: MarkLost shuts the
// socket down, which wakes the event task, and fails every wait.
//
// The event task alone reads: it pairs each answer with its waiter and
// hands on the rest. A sender writes its own action and sleeps until the
// answer comes, the connection is lost or its time is up.
//
// Concurrent senders share their writes: each appends its bytes to the
// outgoing batch under a short lock, and the first to find no write under
// way writes the batch, and whatever joins it meanwhile, in one call each.
// A writer whose own time runs out hands the rest to the oldest sender still
// waiting among those it holds. A write that cannot finish before the
// writer's deadline means a PBX that no longer reads: the connection is
// lost. No lock is held while writing.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/ami/client.h"
#include "pkg/ami/parser.h"
#include "pkg/ami/pending.h"
#include "pkg/net/stream.h"

namespace ami {

// What the event task hands back to the client.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // A message without ActionID (an event, mostly), in the order read.
  virtual void OnOther(Message& message) = 0;
  // An answer no action waits for.
  virtual void OnUnclaimed(std::string_view action_id) = 0;
  virtual void OnSkippedLines(size_t count) = 0;
};

class Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Connection(std::unique_ptr<netx::Stream> stream, ReadSink& sink, size_t max_message_bytes,
             ListLimits list_limits = {});

  int fd() const { return stream_->fd(); }
  // For the greeting, read before the event task starts.
  netx::Stream& stream() { return *stream_; }
  // For the greeting, read before the event task starts.
  Parser& parser() { return parser_; }

  // Writes the action with the given ActionID and waits for its answer, the
  // whole by `deadline`.
  errors::Result<Reply> Execute(const Message& action, std::string action_id, Deadline deadline);

  // The event task: reads and hands on until the connection is lost.
  void ServeEvents();

  // First call wins, keeps its reason and returns true; the socket is shut
  // down (not closed: the stream lives as long as this object) and
  // every wait fails.
  bool MarkLost(std::string reason);
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  std::string loss_reason() const;

 private:
  using WaiterPtr = std::shared_ptr<PendingActions::Waiter>;

  // Queues the action's bytes; true when the caller is to write them.
  bool Queue(const Message& action, const WaiterPtr& waiter);
  // Writes batches until none is left or the caller's time is up; the
  // caller holds the writer's part.
  void Flush(Deadline deadline);
  // Passes the writer's part on, or lets it go with what nobody waits for.
  void HandOnLocked();
  // Pairs or hands on every complete message buffered; false after a
  // protocol error.
  bool Drain();

  std::unique_ptr<netx::Stream> stream_;
  ReadSink& sink_;
  PendingActions pending_;

  std::mutex out_mu_;
  std::string queued_;               // under out_mu_: actions not yet taken by the writer
  std::deque<WaiterPtr> unwritten_;  // under out_mu_: the senders queued_ holds, oldest first
  bool writing_ = false;             // under out_mu_: someone holds the writer's part
  std::string in_flight_;            // the writer's alone: the batch being written

  Parser parser_;    // the event task's
  Message message_;  // the event task's: reused, its storage outlives one message

  std::atomic<bool> lost_{false};
  mutable std::mutex reason_mu_;
  std::string loss_reason_;
};

}  // namespace ami
