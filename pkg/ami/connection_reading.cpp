// The reading side of a connection: the event task's turns and a leader's.
#include <sys/socket.h>

#include <cerrno>

#include "pkg/ami/connection.h"

namespace ami {

void Connection::ServeEvents() {
  for (;;) {
    ReadResult read;
    bool corked = false;
    {
      std::lock_guard turn(read_mu_);
      pending_.ExpireHandled(std::chrono::steady_clock::now());
      read = ReadOnce(nullptr, corked);
    }
    if (corked) Flush(std::chrono::steady_clock::now() + action_timeout_);
    if (read == ReadResult::kLost) break;
    FlushStranded(std::chrono::steady_clock::now() + action_timeout_);
    if (read == ReadResult::kMore) continue;
    auto woke = event_wait_.Wait(pending_.NextHandledDeadline());
    if (!woke) {
      MarkLost(woke.error().message());
      break;
    }
  }
  std::lock_guard turn(read_mu_);
  pending_.FailHandled();
}

bool Connection::TakeLead() {
  return !lost() && !leading_.exchange(true, std::memory_order_acquire);
}

void Connection::HandBackLead() {
  ResumeWatch();
  leading_.store(false, std::memory_order_release);
}

void Connection::PauseWatch() {
  if (watch_paused_) return;
  // Should the pause fail, the event task keeps watching: that costs a
  // switch, not an answer.
  watch_paused_ = event_wait_.Pause().has_value();
}

void Connection::ResumeWatch() {
  if (!watch_paused_) return;
  watch_paused_ = false;
  // Resuming wakes the event task at once for bytes the leader left, or
  // that came once it stopped reading.
  if (auto resumed = event_wait_.Resume(); !resumed) {
    MarkLost(resumed.error().message());  // events would wait unseen
  }
}

void Connection::Lead(PendingActions::Waiter& waiter, Deadline deadline) {
  bool answered = !PendingActions::BeginLeading(waiter, lead_wait_);
  bool lost = this->lost();
  while (!answered && !lost) {
    PauseWatch();  // bytes are to wake this wait alone
    auto woke = lead_wait_.Wait(deadline);
    if (!woke || !*woke) break;
    std::unique_lock turn(read_mu_, std::try_to_lock);
    // Somebody else reads, or an event waits for the event task: the answer
    // comes through them.
    if (!turn.owns_lock() || held_) break;
    ReadResult read;
    bool corked = false;
    do {
      read = ReadOnce(&waiter, corked);
      answered = !PendingActions::Leading(waiter);
    } while (read == ReadResult::kMore && !answered && !held_ && !corked &&
             std::chrono::steady_clock::now() < deadline);
    lost = read == ReadResult::kLost;
    const bool hand_over = held_.has_value();
    turn.unlock();
    if (corked) {
      ResumeWatch();  // the handlers' batch may wait for room
      Flush(std::chrono::steady_clock::now() + action_timeout_);
    }
    if (hand_over) break;
  }
  PendingActions::EndLeading(waiter);
}

Connection::ReadResult Connection::ReadOnce(PendingActions::Waiter* leader, bool& corked) {
  ReadResult result = ReadResult::kDrained;
  if (!leader && held_) {
    Message event = std::move(*held_);
    held_.reset();
    sink_.OnOther(event);
  }
  if (!Drain(leader)) {
    result = ReadResult::kLost;
  } else if (!(leader && held_)) {
    for (;;) {
      std::span<char> room = parser_.Space();
      ssize_t n = ::recv(fd_.get(), room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        parser_.Commit(static_cast<size_t>(n));
        if (!Drain(leader)) {
          result = ReadResult::kLost;
        } else if (static_cast<size_t>(n) == room.size()) {
          result = ReadResult::kMore;  // else most likely all there was
        }
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      MarkLost(n == 0 ? "closed by the PBX"
                      : errors::Error::FromErrno("read", "", errno).message());
      result = ReadResult::kLost;
      break;
    }
  }
  // Everything read is paired: wake the actions it settled, once each.
  if (pending_.HandlersSettled()) corked = Cork();
  pending_.WakeSettled(leader);
  return result;
}

bool Connection::Drain(PendingActions::Waiter* leader) {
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
    if (leader) {
      held_.emplace(std::move(message_));
      message_.clear();
      event_wait_.Kick();
      return true;
    }
    // A listener may take long: the answers read before this go first.
    pending_.WakeSettled();
    sink_.OnOther(message_);
  }
}

}  // namespace ami
