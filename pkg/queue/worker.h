// A bounded queue (bounded_queue.h) with the one thread that drains it, in
// order: producers push and never wait, the thread hands each item to
// Handle.
//
// Handle says what became of the item:
//   kDone    handled; the next one follows.
//   kRetry   not now: the item goes back at the head (BoundedQueue::
//            Restore) and is handed again Settings::retry after the last
//            attempt began (an attempt that took that long, as one that
//            waited out a time-out, is followed at once); newer items queue,
//            and fold, meanwhile.
//   kBroken  the consumer is gone for good: the items still waiting are
//            each handed once more (to report their own failure), then the
//            thread ends, and Push refuses from then on.
//
// Losses (items folded or dropped) are told through TellLosses, on the
// thread, once the queue has stayed empty for Settings::losses_after with no
// new loss, when the consumer broke (FlushLosses) or when the worker
// finishes: one call for a whole backlog, never one per item. The worker
// prints nothing of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "pkg/queue/bounded_queue.h"
#include "pkg/threads/annotations.h"
#include "pkg/threads/name.h"

namespace queue {

enum class Done : uint8_t { kDone, kRetry, kBroken };

struct WorkerSettings {
  size_t max_charge = 4096;
  // How long the oldest item may wait before the queue folds (pressure).
  std::chrono::milliseconds max_wait = kDefaultMaxWait;
  // After kRetry, the time from one attempt's start to the next.
  std::chrono::milliseconds retry{2000};
  // How long the queue stays empty, with no new loss, before a backlog
  // counts as over and its losses are told.
  std::chrono::milliseconds losses_after{0};
  // The thread's name (at most 15 bytes).
  std::string thread_name = "worker";
  // Start the thread at once rather than at the first Push.
  bool start_now = true;
};

struct WorkerStats {
  size_t waiting = 0;
  size_t charged = 0;
  size_t peak_charge = 0;
  size_t peak_size = 0;  // the most items ever waiting at once
  size_t dropped_total = 0;
};

template <typename T, typename Traits>
class Worker {
 public:
  using Handle = std::function<Done(T& item)>;
  using TellLosses = std::function<void(const Losses& losses)>;

  Worker(Handle handle, TellLosses tell, WorkerSettings settings)
      : handle_(std::move(handle)),
        tell_(std::move(tell)),
        settings_(std::move(settings)),
        queue_(settings_.max_charge, settings_.max_wait) {
    if (settings_.start_now) {
      threads::MutexLock lock(mu_);
      StartLocked();
    }
  }
  // Stops after the item in hand and joins; waiting items are dropped
  // untold. From inside Handle or TellLosses (the last owner let go there)
  // the thread is left to end by itself.
  ~Worker() {
    std::jthread thread;
    {
      threads::MutexLock lock(mu_);
      stop_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) thread.detach();
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues the item, starting the thread if it waits for the first one.
  // Nothing, and the item left as it was, once the worker has ended (broken
  // and drained, or finished).
  std::optional<Pushed> Push(T&& item, uint64_t* ticket = nullptr) EXCLUDES(mu_) {
    Pushed pushed;
    {
      threads::MutexLock lock(mu_);
      if (ended_ || stop_) return std::nullopt;
      StartLocked();
      pushed = queue_.Push(std::move(item), ticket);
      NoteLoss();
    }
    cv_.notify_one();
    return pushed;
  }

  // Whether the item of that ticket still waits, or is in hand.
  bool Pending(uint64_t ticket) const EXCLUDES(mu_) {
    threads::MutexLock lock(mu_);
    return ticket > done_;
  }

  // No more items come: the thread hands what waits, tells the losses and
  // ends.
  void Finish() EXCLUDES(mu_) {
    {
      threads::MutexLock lock(mu_);
      finishing_ = true;
    }
    cv_.notify_all();
  }

  // Stops after the item in hand, as the destructor does, without joining:
  // waiting items are dropped untold.
  void Stop() EXCLUDES(mu_) {
    {
      threads::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  // Tells the losses so far at once, on the caller's thread: for Handle,
  // before it reports a break.
  void FlushLosses() EXCLUDES(mu_) {
    Losses losses;
    {
      threads::MutexLock lock(mu_);
      losses = TakeLossesLocked();
    }
    if (losses.any() && tell_) tell_(losses);
  }

  bool running() const EXCLUDES(mu_) {
    threads::MutexLock lock(mu_);
    return thread_.joinable() && !ended_;
  }

  WorkerStats stats() const EXCLUDES(mu_) {
    threads::MutexLock lock(mu_);
    return {queue_.size(), queue_.charged(), queue_.peak_charge(), queue_.peak_size(),
            queue_.dropped_total()};
  }

 private:
  // What the thread does next: hand an item, tell losses, or end.
  struct Step {
    std::optional<T> item;
    uint64_t ticket = 0;
    Clock::time_point handed;
    Losses losses;
  };

  void StartLocked() REQUIRES(mu_) {
    if (thread_.joinable() || ended_) return;
    thread_ = std::jthread([this] {
      threads::NameThisThread(settings_.thread_name);
      Run();
    });
  }

  void Run() EXCLUDES(mu_) {
    for (;;) {
      Step step = Next();
      if (step.item) {
        const Done done = handle_(*step.item);
        if (!After(std::move(step), done)) return;
      } else if (step.losses.any()) {
        if (tell_) tell_(step.losses);
      } else {
        return;
      }
    }
  }

  // Waits for an item, or for losses due to be told; nothing of both when
  // the thread is to end.
  Step Next() EXCLUDES(mu_) {
    threads::MutexLock lock(mu_);
    for (;;) {
      if (stop_) return {};
      const Clock::time_point now = Clock::now();
      if (retry_at_ && now < *retry_at_ && !broken_) {
        cv_.wait_until(lock.native(), *retry_at_);
        continue;
      }
      retry_at_.reset();
      if (!queue_.empty()) {
        Step step;
        step.item = queue_.Pop(&step.ticket, now);
        step.handed = now;
        NoteLoss();
        return step;
      }
      const bool ending = broken_ || finishing_;
      if (loss_at_) {
        const Clock::time_point tell_at = *loss_at_ + settings_.losses_after;
        if (ending || now >= tell_at) {
          Step step;
          step.losses = TakeLossesLocked();
          if (step.losses.any()) return step;
          continue;
        }
        cv_.wait_until(lock.native(), tell_at);
        continue;
      }
      if (ending) {
        ended_ = true;
        return {};
      }
      cv_.wait(lock.native());
    }
  }

  // Settles the item handed; false when the thread is to end.
  bool After(Step step, Done done) EXCLUDES(mu_) {
    threads::MutexLock lock(mu_);
    done_ = std::max(done_, step.ticket);
    if (done == Done::kRetry && !broken_ && !stop_) {
      queue_.Restore(std::move(*step.item));
      retry_at_ = step.handed + settings_.retry;
    }
    if (done == Done::kBroken) broken_ = true;
    return !stop_;
  }

  void NoteLoss() REQUIRES(mu_) {
    if (queue_.loss_events() == seen_losses_) return;
    seen_losses_ = queue_.loss_events();
    loss_at_ = Clock::now();
  }

  Losses TakeLossesLocked() REQUIRES(mu_) {
    loss_at_.reset();
    return queue_.TakeLosses();
  }

  const Handle handle_;
  const TellLosses tell_;
  const WorkerSettings settings_;
  mutable threads::Mutex mu_;
  std::condition_variable cv_;
  BoundedQueue<T, Traits> queue_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool finishing_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  uint64_t done_ GUARDED_BY(mu_) = 0;  // the highest ticket handled
  uint64_t seen_losses_ GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> retry_at_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> loss_at_ GUARDED_BY(mu_);  // the last loss not told yet
  std::jthread thread_ GUARDED_BY(mu_);                       // joined by the destructor
};

}  // namespace queue
