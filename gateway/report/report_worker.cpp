#include "gateway/report/report_worker.h"

#include <utility>

#include "pkg/threads/name.h"

namespace gateway::report {

ReportWorker::ReportWorker(Make make, logging::EntryTemplate& log, ReportWorkerSettings settings)
    : make_(std::move(make)),
      log_(log),
      settings_(settings),
      queue_(settings.max_events),
      worker_([this](std::stop_token stop) {
        threads::NameThisThread("reports");
        Run(std::move(stop));
      }) {}

void ReportWorker::Offer(const ami::Message& event) {
  auto report = ReportOf(event);
  if (!report) {
    log_.Warn(report.error().message());
    return;
  }
  if (!*report) return;
  {
    std::lock_guard lock(mu_);
    queue_.Push(std::move(**report));
  }
  cv_.notify_one();
}

ReportWorker::Stats ReportWorker::stats() const {
  std::lock_guard lock(mu_);
  return {queue_.size(), queue_.peak_size(), queue_.dropped_total()};
}

void ReportWorker::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (retry_at_) {
      // Only the time of the retry wakes the worker; newer reports queue
      // (and fold) meanwhile.
      cv_.wait_until(lock, stop, *retry_at_, [] { return false; });
    } else {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    }
    if (stop.stop_requested()) return;
    if (queue_.empty()) continue;
    Report report = *queue_.Pop();
    lock.unlock();
    const bool made = make_(report);
    lock.lock();
    if (made) {
      retry_at_.reset();
    } else {
      queue_.Restore(std::move(report));
      retry_at_ = std::chrono::steady_clock::now() + settings_.retry;
    }
    if (!queue_.empty()) continue;
    if (const queue::Losses losses = queue_.TakeLosses(); losses.any()) {
      lock.unlock();
      log_.Warnf(
          "report queue full: {} AMI events dropped, {} units had states skipped and each "
          "got its latest",
          losses.dropped, losses.keys);
      lock.lock();
    }
  }
}

}  // namespace gateway::report
