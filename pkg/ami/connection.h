// One open manager connection: the socket, its parser, the actions waiting
// on it and the bytes on their way out. It ends once: MarkLost shuts the
// socket down, which wakes every reader, and fails every wait.
//
// Concurrent actions share their writes: each appends its bytes to the
// outgoing batch under a short lock, and the first to find no write under
// way writes the batch, and whatever joins it meanwhile, in one call each.
// A write that cannot finish before that action's deadline means a PBX that
// no longer reads: the connection is lost. No lock is held while writing.
//
// Reading takes turns. The event task reads whenever it is woken, and it
// alone hands on what is not an answer. An action that waits may lead
// instead: wait on the socket itself and read its own answer, so a lone
// action costs no switch to the event task and back. One action leads at a
// time. While it waits, and while its own write goes out if that write
// never waits for room, the event task's watch on the socket is paused:
// bytes wake the leader alone, even an answer back before the leader
// waits. A write that waits for room resumes the watch, as the leader's
// end does, so that events never wait on a PBX slow to read. A leader only
// tries the turn: one that finds it taken, or that meets an event, leaves the
// rest to the event task. Whoever reads an answer to an action sent without
// waiting runs its handler.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/ami/client.h"
#include "pkg/ami/parser.h"
#include "pkg/ami/pending.h"
#include "pkg/net/fd.h"
#include "pkg/net/socket_wait.h"

namespace ami {

// What a reader hands back to the client.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // A message without ActionID (an event, mostly), on the event task only,
  // in the order read.
  virtual void OnOther(Message& message) = 0;
  // An answer no action waits for.
  virtual void OnUnclaimed(std::string_view action_id) = 0;
  virtual void OnSkippedLines(size_t count) = 0;
};

class Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // `action_timeout` bounds what the reading side writes for handlers.
  Connection(netx::Fd fd, ReadSink& sink, std::chrono::milliseconds action_timeout,
             size_t max_message_bytes, ListLimits list_limits = {});

  int fd() const { return fd_.get(); }
  // For the greeting, read before the event task starts.
  Parser& parser() { return parser_; }

  // Writes the action with the given ActionID and waits for its answer, the
  // whole by `deadline`.
  errors::Result<Reply> Execute(const Message& action, std::string action_id, Deadline deadline);
  // Writes the action and returns; `done` gets the answer from a reader,
  // or at once when the connection has failed already.
  void ExecuteAsync(const Message& action, std::string action_id, Deadline deadline,
                    ReplyHandler done);

  // The event task: reads and hands on until the connection is lost, and
  // ends the handled actions whose time is up.
  void ServeEvents();

  // First call wins, keeps its reason and returns true; the socket is shut
  // down (not closed: the descriptor lives as long as this object) and
  // every wait fails.
  bool MarkLost(std::string reason);
  bool lost() const { return lost_.load(std::memory_order_acquire); }
  std::string loss_reason() const;

 private:
  // Queues the action's bytes; true when the caller is to write them.
  bool Queue(const Message& action, const std::string& action_id);
  // Takes the one writer's part if nobody has it, so that what handlers
  // send while it is held goes out in one write, by Flush.
  bool Cork();
  // Writes batches until none is left; the caller is the one writer.
  // `leader`: the caller leads, and the batch holds its own action.
  void Flush(Deadline deadline, bool leader = false);
  // Writes what a writer left when its own time ran out, if anything.
  void FlushStranded(Deadline deadline);

  // One action leads at a time; the leader alone pauses and resumes the
  // event task's watch, and it resumes it before it hands back.
  bool TakeLead();
  void HandBackLead();
  void PauseWatch();
  void ResumeWatch();
  // Waits on the socket for the waiter's answer while nobody else reads.
  void Lead(PendingActions::Waiter& waiter, Deadline deadline);
  // One read, under read_mu_, after what is buffered. `leader` is null for
  // the event task.
  enum class ReadResult {
    kDrained,  // the socket most likely holds nothing more
    kMore,     // the read filled the room: more is likely there
    kLost,
  };
  // `corked`: the reader took the writer's part for the handlers it ran,
  // and is to Flush once it has let go of the turn.
  ReadResult ReadOnce(PendingActions::Waiter* leader, bool& corked);
  // Pairs or hands on every complete message buffered; a leader stops at
  // the first that is not an answer. false after a protocol error.
  bool Drain(PendingActions::Waiter* leader);

  netx::Fd fd_;
  ReadSink& sink_;
  const std::chrono::milliseconds action_timeout_;
  PendingActions pending_;

  std::mutex out_mu_;
  std::string queued_;                 // under out_mu_: actions not yet taken by the writer
  bool writing_ = false;               // under out_mu_: someone is in Flush
  std::string in_flight_;              // the writer's alone: the batch being written
  std::atomic<bool> stranded_{false};  // bytes queued with no writer

  netx::SocketWait lead_wait_;
  netx::SocketWait event_wait_;
  std::atomic<bool> leading_{false};  // a waiter leads
  bool watch_paused_ = false;         // the leader's: event_wait_ is paused
  std::mutex read_mu_;                // the turn: whoever holds it reads
  Parser parser_;                     // under read_mu_
  Message message_;                   // under read_mu_: reused, its storage outlives one message
  std::optional<Message> held_;       // under read_mu_: what a leader met for the event task

  std::atomic<bool> lost_{false};
  mutable std::mutex reason_mu_;
  std::string loss_reason_;
};

}  // namespace ami
