/*
 * Tells whether registered tasks are stuck, from times the tasks store themselves. Busy scopes and
 * Beat write atomics without a lock, and the monitor's mutex guards only its list of tasks.
 */
#include "pkg/sdnotify/progress.h"

#include <fmt/format.h>

namespace sdnotify {
namespace {

int64_t ToNs(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count();
}

}  // namespace

Task::Task(std::string name, std::chrono::milliseconds busy_limit,
           std::chrono::milliseconds beat_limit)
    : name_(std::move(name)),
      busy_limit_ns_(ToNs(busy_limit)),
      beat_limit_ns_(ToNs(beat_limit)),
      last_beat_ns_(Now()) {}

int64_t Task::Now() {
  // Never 0, which stands for "not busy".
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
             .count() |
         1;
}

Task::Busy::Busy(Task& task) : task_(task) {
  // Nested scopes count from the outermost.
  if (task_.depth_.fetch_add(1) == 0) task_.busy_since_ns_.store(Now());
}

// Only the outermost scope clears the mark. The beat that follows restarts the silence count, so a
// long call is not held against the beat limit afterwards.
Task::Busy::~Busy() {
  if (task_.depth_.fetch_sub(1) == 1) task_.busy_since_ns_.store(0);
  task_.Beat();
}

void Task::Beat() {
  last_beat_ns_.store(Now());
}

// With a busy limit of 500 ms, a task busy for 600 ms is reported and one at exactly 500 is not.
// Silence is judged only while the task is not busy.
std::string Task::Stuck(int64_t now) const {
  int64_t since = busy_since_ns_.load();
  if (since != 0 && now - since > busy_limit_ns_) {
    return fmt::format("{} busy for {} ms", name_, (now - since) / 1000000);
  }
  int64_t beat = last_beat_ns_.load();
  if (beat_limit_ns_ > 0 && since == 0 && now - beat > beat_limit_ns_) {
    return fmt::format("{} silent for {} ms", name_, (now - beat) / 1000000);
  }
  return "";
}

Task& ProgressMonitor::Register(std::string name, std::chrono::milliseconds busy_limit,
                                std::chrono::milliseconds beat_limit) {
  threads::MutexLock lock(mu_);
  // Each task is held by pointer, so the returned reference stays valid when the vector grows.
  tasks_.emplace_back(new Task(std::move(name), busy_limit, beat_limit));
  return *tasks_.back();
}

std::string ProgressMonitor::Stuck() const {
  threads::MutexLock lock(mu_);
  int64_t now = Task::Now();
  std::string out;
  for (const auto& task : tasks_) {
    std::string why = task->Stuck(now);
    if (why.empty()) continue;
    if (!out.empty()) out += ", ";
    out += why;
  }
  return out;
}

}  // namespace sdnotify
