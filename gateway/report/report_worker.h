// Takes gateway's event handling off the AMI event task.
//
// The event task must never wait on the STC or on the database: it also
// reads every AMI response and the keep-alive answers. So it only offers
// each event here; the report an event asks for (reported_events.h) is
// queued, and one worker thread makes the reports in the order of arrival.
//
// The queue holds at most kReportsPerUnit reports of one extension: past
// that, a newer report folds into the extension's newest waiting one in its
// place (Fold). So a call's few events in quick succession each still make
// their report, in the order of arrival among all others, as without a
// backlog; under a long one (a burst, a stalled database or STC) an
// extension skips states in between, never its last one, and its states
// keep their order. What waits is thus bounded by the number of
// extensions, not of events; ReportWorkerSettings::max_events is a further
// bound on all waiting reports, for numbers the PBX makes up, past which
// reports of extensions with none waiting are dropped and counted.
//
// A report the database did not answer for is put back at the head of the
// queue, ahead of the newer states of its extension, and made again every
// ReportWorkerSettings::retry until the database answers.
//
// When the queue is empty again after losses, one Warn line tells them:
// "report queue full: N AMI events dropped, M units had states skipped and
// each got its latest".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "gateway/report/reported_events.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"
#include "pkg/queue/bounded_queue.h"

namespace gateway::report {

struct ReportWorkerSettings {
  size_t max_events = 4096;
  std::chrono::milliseconds retry{2000};
};

// Reports of one extension that wait each on its own before newer ones
// fold: more than a call's events in quick succession.
inline constexpr size_t kReportsPerUnit = 8;

struct ReportTraits {
  using Key = std::string;
  static constexpr size_t kPerKey = kReportsPerUnit;
  static size_t Charge(const Report&) { return 1; }
  static std::optional<Key> KeyOf(const Report& report) { return report.exten; }
  static void Fold(Report& waiting, Report&& newer) { report::Fold(waiting, std::move(newer)); }
};

class ReportWorker {
 public:
  // Makes one report; false, with the report cut to what is left, when the
  // database did not answer (GatewayEvents::Make).
  using Make = std::function<bool(Report& report)>;

  ReportWorker(Make make, logging::EntryTemplate& log, ReportWorkerSettings settings = {});
  // Stops after the report in hand; reports still queued are dropped.
  ~ReportWorker() = default;

  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  // On the AMI event task; never waits for the worker. An event whose
  // number is no text is logged at Warn and goes no further.
  void Offer(const ami::Message& event);

  struct Stats {
    size_t waiting = 0;
    size_t peak = 0;  // the most reports ever waiting at once
    size_t dropped_total = 0;
  };
  Stats stats() const;

 private:
  void Run(std::stop_token stop);

  const Make make_;
  logging::EntryTemplate& log_;
  const ReportWorkerSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  queue::BoundedQueue<Report, ReportTraits> queue_;
  // While the database does not answer: when to try the head again.
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  std::jthread worker_;  // last: stopped and joined first
};

}  // namespace gateway::report
