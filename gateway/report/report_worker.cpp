/*
 * Offer filters each event through ReportOf on the caller's thread and pushes what remains, so
 * events that ask for no report take no room in the queue. The worker then runs the Make callback
 * on each report. The two lambdas given to it turn that callback's result into done or retry, and
 * its losses into one log line.
 */
#include "gateway/report/report_worker.h"

#include <fmt/format.h>

#include <utility>

namespace gateway::report {

LossLine LossLineOf(const queue::Losses& losses) {
  const std::string skipped = fmt::format("{} states skipped for {} units and each got its latest",
                                          losses.superseded, losses.keys);
  // Only the last form is an error: folding skips states but leaves each unit its latest, while a
  // drop loses one.
  if (!losses.full) return {"report queue behind: " + skipped, false};
  if (losses.dropped == 0) return {"report queue full: " + skipped, false};
  return {fmt::format("report queue full: {} AMI events dropped, {} units lost a state, {}",
                      losses.dropped, losses.dropped_keys, skipped),
          true};
}

ReportWorker::ReportWorker(Make make, logging::EntryTemplate& log, ReportWorkerSettings settings)
    : log_(log),
      worker_(
          [make = std::move(make)](Report& report) {
            // The report is passed by reference, so what a failed `make` cut from it stays cut for
            // the retry.
            return Retry(make(report)) ? queue::Done::kRetry : queue::Done::kDone;
          },
          [this](const queue::Losses& losses) {
            const LossLine line = LossLineOf(losses);
            if (line.error) {
              log_.Error(line.text);
            } else {
              log_.Warn(line.text);
            }
          },
          {.max_charge = settings.max_events,
           .max_wait = settings.max_wait,
           .retry = settings.retry,
           .thread_name = "reports"}) {}

void ReportWorker::Offer(const ami::Message& event) {
  auto report = ReportOf(event);
  if (!report) {
    log_.Warn(report.error().message());
    return;
  }
  // A Result with a value can still hold an empty optional: the event asks for no report.
  if (*report) worker_.Push(std::move(**report));
}

ReportWorker::Stats ReportWorker::stats() const {
  const queue::WorkerStats stats = worker_.stats();
  return {stats.waiting, stats.peak_size, stats.dropped_total};
}

}  // namespace gateway::report
