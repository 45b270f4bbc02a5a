#include "pkg/ami/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pkg/ami/action_wire.h"

namespace ami {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Connection::Connection(std::unique_ptr<netx::Stream> stream, ReadSink& sink,
                       size_t max_message_bytes, ListLimits list_limits,
                       std::chrono::milliseconds write_timeout)
    : stream_(std::move(stream)),
      sink_(sink),
      pending_(list_limits),
      write_timeout_(write_timeout),
      parser_(max_message_bytes) {}

errors::Result<Reply> Connection::Execute(const Message& action, std::string action_id,
                                          Deadline deadline) {
  auto waiter = pending_.Add(std::move(action_id));
  std::string bytes;
  AppendAction(action, waiter->id(), bytes);
  if (write_mu_.try_lock_until(deadline)) {
    Write(bytes, deadline);
    write_mu_.unlock();
  }
  return pending_.Wait(waiter, deadline);
}

void Connection::Write(std::string_view bytes, Deadline deadline) {
  if (lost() || Clock::now() >= deadline) return;
  if (!tail_.empty()) {
    const std::string tail = std::exchange(tail_, {});
    if (!Put(tail, deadline)) return;
    // A write tries once before it looks at the clock.
    if (Clock::now() >= deadline) return;
  }
  Put(bytes, deadline);
}

bool Connection::Put(std::string_view bytes, Deadline until) {
  size_t done = 0;
  for (;;) {
    // A write that takes no byte until stuck_until shows a PBX that no
    // longer reads; one that took some starts the count again.
    const Deadline stuck_until = stuck_since_.value_or(Clock::now()) + write_timeout_;
    size_t written = 0;
    auto sent = stream_->Write(bytes.substr(done), std::min(until, stuck_until), "", &written);
    done += written;
    if (sent) {
      stuck_since_.reset();
      return true;
    }
    if (sent.error().code() != errors::Code::kTimeout) {
      MarkLost(sent.error().message());
      return false;
    }
    const auto now = Clock::now();
    if (written > 0) {
      stuck_since_ = now;
    } else if (!stuck_since_) {
      stuck_since_ = stuck_until - write_timeout_;
    }
    if (written == 0 && now >= stuck_until) {
      MarkLost(sent.error().message());
      return false;
    }
    if (now >= until) break;  // the sender's time is up
  }
  tail_.assign(bytes.substr(done));
  return false;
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
    threads::MutexLock lock(reason_mu_);
    if (lost()) return false;
    loss_reason_ = std::move(reason);
    lost_.store(true, std::memory_order_release);
  }
  // Bytes the PBX never took would hold the connection open on its side
  // (the end of stream queues behind them): it ends with a reset.
  int unsent = 0;
  if (::ioctl(stream_->fd(), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
    linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(stream_->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  stream_->Shutdown();
  pending_.FailAll();
  return true;
}

std::string Connection::loss_reason() const {
  threads::MutexLock lock(reason_mu_);
  return loss_reason_;
}

}  // namespace ami
