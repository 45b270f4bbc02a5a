#include "pkg/ami/connection.h"

#include <sys/socket.h>

#include <cerrno>

#include "pkg/ami/action_wire.h"

namespace ami {

Connection::Connection(std::unique_ptr<netx::Stream> stream, ReadSink& sink,
                       size_t max_message_bytes, ListLimits list_limits)
    : stream_(std::move(stream)), sink_(sink), pending_(list_limits), parser_(max_message_bytes) {}

errors::Result<Reply> Connection::Execute(const Message& action, std::string action_id,
                                          Deadline deadline) {
  auto waiter = pending_.Add(std::move(action_id));
  if (Queue(action, waiter)) Flush(deadline);
  return pending_.Wait(waiter, deadline, [&] { Flush(deadline); });
}

bool Connection::Queue(const Message& action, const WaiterPtr& waiter) {
  std::lock_guard lock(out_mu_);
  if (lost()) return false;
  AppendAction(action, waiter->id(), queued_);
  if (writing_) {
    unwritten_.push_back(waiter);
    return false;
  }
  writing_ = true;
  return true;
}

void Connection::Flush(Deadline deadline) {
  for (;;) {
    {
      std::lock_guard lock(out_mu_);
      in_flight_.clear();
      if (queued_.empty() || lost()) {
        queued_.clear();
        unwritten_.clear();
        writing_ = false;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        HandOnLocked();
        return;
      }
      in_flight_.swap(queued_);
      unwritten_.clear();
    }
    if (auto sent = stream_->Write(in_flight_, deadline); !sent) {
      // Bytes the PBX never took would hold the connection open on its side
      // (the end of stream queues behind them): it ends with a reset.
      linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(stream_->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      MarkLost(sent.error().message());
    }
  }
}

void Connection::HandOnLocked() {
  while (!unwritten_.empty()) {
    WaiterPtr next = std::move(unwritten_.front());
    unwritten_.pop_front();
    if (pending_.HandWriteTurn(*next)) return;  // the part stays taken: it is next's now
  }
  // Every action left has given up waiting: none of them goes out late.
  queued_.clear();
  writing_ = false;
}

void Connection::ServeEvents() {
  for (;;) {
    std::span<char> room = parser_.Space();
    auto n = stream_->Read(room);
    if (n && *n > 0) {
      parser_.Commit(*n);
      const bool parsed = Drain();
      pending_.WakeSettled();  // the answers of this read, once each
      if (!parsed) return;
      continue;
    }
    MarkLost(n ? "closed by the PBX" : n.error().message());
    return;
  }
}

bool Connection::Drain() {
  for (;;) {
    auto next = parser_.Next(message_);
    if (size_t skipped = parser_.TakeSkippedLines()) sink_.OnSkippedLines(skipped);
    if (!next) {
      MarkLost("protocol error: " + next.error().message());  // logged as the loss
      return false;
    }
    if (!*next) return true;
    if (message_.Has("ActionID")) {
      // An answer, or an event that belongs to an action: never handed on.
      if (pending_.Take(std::move(message_)) == PendingActions::Taken::kUnclaimed) {
        sink_.OnUnclaimed(message_.Get("ActionID"));
      }
      message_.clear();
      continue;
    }
    // A listener may take long: the answers read before this go first.
    pending_.WakeSettled();
    sink_.OnOther(message_);
  }
}

bool Connection::MarkLost(std::string reason) {
  {
    std::lock_guard lock(reason_mu_);
    if (lost()) return false;
    loss_reason_ = std::move(reason);
    lost_.store(true, std::memory_order_release);
  }
  stream_->Shutdown();
  pending_.FailAll();
  return true;
}

std::string Connection::loss_reason() const {
  std::lock_guard lock(reason_mu_);
  return loss_reason_;
}

}  // namespace ami
