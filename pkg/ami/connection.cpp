#include "pkg/ami/connection.h"

#include <sys/socket.h>

#include "pkg/ami/action_wire.h"
#include "pkg/net/deadline_io.h"

namespace ami {

Connection::Connection(netx::Fd fd, ReadSink& sink, std::chrono::milliseconds action_timeout,
                       size_t max_message_bytes, ListLimits list_limits)
    : fd_(std::move(fd)),
      sink_(sink),
      action_timeout_(action_timeout),
      pending_(list_limits),
      lead_wait_(fd_.get()),
      event_wait_(fd_.get()),
      parser_(max_message_bytes) {}

errors::Result<Reply> Connection::Execute(const Message& action, std::string action_id,
                                          Deadline deadline) {
  auto waiter = pending_.Add(std::move(action_id));
  const bool lead = TakeLead();
  if (Queue(action, waiter->id())) Flush(deadline, lead);
  if (lead) {
    Lead(*waiter, deadline);
    HandBackLead();
  }
  return pending_.Wait(waiter, deadline);
}

void Connection::ExecuteAsync(const Message& action, std::string action_id, Deadline deadline,
                              ReplyHandler done) {
  bool first = false;
  auto waiter = pending_.AddHandled(std::move(action_id), deadline, std::move(done), first);
  if (!waiter) return;  // lost already: `done` has had its failure
  // The event task keeps the time of the earliest: it is to learn of this.
  if (first) event_wait_.Kick();
  if (Queue(action, waiter->id())) Flush(deadline);
}

bool Connection::Queue(const Message& action, const std::string& action_id) {
  std::lock_guard lock(out_mu_);
  if (lost()) return false;
  AppendAction(action, action_id, queued_);
  bool write = !writing_;
  writing_ = true;
  return write;
}

bool Connection::Cork() {
  std::lock_guard lock(out_mu_);
  if (writing_) return false;
  writing_ = true;
  return true;
}

void Connection::Flush(Deadline deadline, bool leader) {
  // A leader's first batch goes out with the event task's watch paused,
  // and only a write that never waits keeps it so.
  bool first_batch = leader;
  for (;;) {
    {
      std::lock_guard lock(out_mu_);
      in_flight_.clear();
      if (queued_.empty() || lost()) {
        queued_.clear();
        writing_ = false;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        // Writing for others until this action's time is up: the rest is
        // left to the event task, whom the answers to it wake anyway.
        writing_ = false;
        stranded_.store(true, std::memory_order_release);
        return;
      }
      in_flight_.swap(queued_);
    }
    errors::Status sent;
    std::string_view rest = in_flight_;
    if (first_batch) {
      first_batch = false;
      PauseWatch();
      auto took = netx::SendSome(fd_.get(), rest);
      if (took) {
        rest.remove_prefix(*took);
      } else {
        sent = errors::Fail(took.error());
      }
    }
    if (leader && !rest.empty()) ResumeWatch();
    if (sent && !rest.empty()) sent = netx::SendAll(fd_.get(), rest, deadline);
    if (!sent) {
      // Bytes the PBX never took would hold the connection open on its side
      // (the end of stream queues behind them): it ends with a reset.
      linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      MarkLost(sent.error().message());
    }
  }
}

void Connection::FlushStranded(Deadline deadline) {
  if (!stranded_.exchange(false, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(out_mu_);
    if (writing_) return;  // a sender has taken it up
    writing_ = true;
  }
  Flush(deadline);
}

bool Connection::MarkLost(std::string reason) {
  {
    std::lock_guard lock(reason_mu_);
    if (lost()) return false;
    loss_reason_ = std::move(reason);
    lost_.store(true, std::memory_order_release);
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  pending_.FailAll();
  return true;
}

std::string Connection::loss_reason() const {
  std::lock_guard lock(reason_mu_);
  return loss_reason_;
}

}  // namespace ami
