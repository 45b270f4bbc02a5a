// One open manager connection: the socket, its parser, the actions waiting
// on it and the bytes on their way out. It ends once: MarkLost shuts the
// socket down, which wakes the event task, and fails every wait.
//
// The event task alone reads: it pairs each answer with its waiter and
// hands on the rest. A sender writes its own action and sleeps until the
// answer comes, the connection is lost or its time is up.
//
// Senders write one at a time, under a mutex each takes by its own
// deadline: one whose time is up before its turn writes nothing, and no
// byte is written after the sender's deadline. A write cut short by it
// leaves the rest of the action to the next writer, who sends it first, so
// the stream stays whole. Only a PBX that took no byte for a whole write
// time-out while one waited to go out marks the connection lost.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/ami/client.h"
#include "pkg/ami/parser.h"
#include "pkg/ami/pending.h"
#include "pkg/net/stream.h"
#include "pkg/threads/annotations.h"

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

  // `write_timeout`: how long the PBX may take no byte of a write before it
  // counts as one that no longer reads.
  Connection(std::unique_ptr<netx::Stream> stream, ReadSink& sink, size_t max_message_bytes,
             ListLimits list_limits = {},
             std::chrono::milliseconds write_timeout = std::chrono::seconds(10));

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
  // Writes what an earlier writer left, then `bytes`, none of it after
  // `deadline`.
  void Write(std::string_view bytes, Deadline deadline) REQUIRES(write_mu_);
  // Sends `bytes` of one action until `until`; true when every byte went
  // out. What is left waits in tail_ for the next writer: a stream may hold
  // part of it already (a TLS record begun), whatever the count says.
  bool Put(std::string_view bytes, Deadline until) REQUIRES(write_mu_);
  // Pairs or hands on every complete message buffered; false after a
  // protocol error.
  bool Drain();

  std::unique_ptr<netx::Stream> stream_;
  ReadSink& sink_;
  PendingActions pending_;

  const std::chrono::milliseconds write_timeout_;
  threads::TimedMutex write_mu_;
  std::string tail_ GUARDED_BY(write_mu_);  // the rest of an action cut short
  // Since when the PBX has taken no byte of a write that waited for room.
  std::optional<Deadline> stuck_since_ GUARDED_BY(write_mu_);

  Parser parser_;    // the event task's
  Message message_;  // the event task's: reused, its storage outlives one message

  std::atomic<bool> lost_{false};
  mutable threads::Mutex reason_mu_;
  std::string loss_reason_ GUARDED_BY(reason_mu_);
};

}  // namespace ami
