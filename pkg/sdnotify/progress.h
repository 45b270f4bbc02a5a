// Which tasks that must never stop are still making progress: the watchdog
// is fed only while every one is.
//
// A task is alive while it waits (an idle task is healthy: an AMI event task
// with no events sits in a read) and while each call it makes into a
// handler returns within the task's limit. A task may also promise to beat
// at least every so often; then a missed beat counts as stuck too, which
// catches a loop that never gets back to its wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/threads/annotations.h"

namespace sdnotify {

class ProgressMonitor;

class Task {
 public:
  // Marks the task busy until the scope ends: the time spent inside counts
  // against the task's limit.
  class Busy {
   public:
    explicit Busy(Task& task);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Task& task_;
  };

  // The task got round its loop.
  void Beat();
  const std::string& name() const { return name_; }

 private:
  friend class ProgressMonitor;
  using Clock = std::chrono::steady_clock;

  Task(std::string name, std::chrono::milliseconds busy_limit,
       std::chrono::milliseconds beat_limit);
  static int64_t Now();
  // Why the task counts as stuck at `now`, or "" when it does not.
  std::string Stuck(int64_t now) const;

  const std::string name_;
  const int64_t busy_limit_ns_;
  const int64_t beat_limit_ns_;  // 0: the task does not beat
  std::atomic<int64_t> busy_since_ns_{0};
  std::atomic<int> depth_{0};
  std::atomic<int64_t> last_beat_ns_;
};

class ProgressMonitor {
 public:
  // The task lives as long as the monitor. A zero beat_limit: no beats
  // promised.
  Task& Register(std::string name, std::chrono::milliseconds busy_limit,
                 std::chrono::milliseconds beat_limit = std::chrono::milliseconds(0));

  // The names of stuck tasks with the reason, "" when all make progress.
  std::string Stuck() const;
  bool Healthy() const { return Stuck().empty(); }

 private:
  mutable threads::Mutex mu_;
  std::vector<std::unique_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace sdnotify
