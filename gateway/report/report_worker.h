// Takes gateway's event handling off the AMI event task.
//
// The event task must never wait on the STC or on the database: it also
// reads every AMI response and the keep-alive answers. So it only offers
// each event here; the report an event asks for (reported_events.h) is
// queued, and one worker thread (queue::Worker) makes the reports in the
// order of arrival.
//
// While the worker keeps up, every event is its own report, with its own
// lookup and its own frame, in order, exactly as without a queue. Only
// under pressure (ReportWorkerSettings::max_events reports waiting, or the
// oldest one waiting longer than max_wait) do an extension's reports fold
// into one, its newest (Fold: the newest state, and the newest status for
// its rows), so a backlog is worked off in the time of one report per
// extension and none loses its last state. A report that finds the queue
// full while every waiting report is its extension's only one is dropped.
//
// A report the database did not answer for is put back at the head of the
// queue and made again until the database answers, an attempt at most every
// ReportWorkerSettings::retry (at once after one that waited out a
// time-out); the queue counts as behind meanwhile, so the newer states of its
// extension fold into it.
//
// When the queue is empty again after losses, one line tells them (LossLine).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "gateway/report/reported_events.h"
#include "pkg/ami/message.h"
#include "pkg/log/logger.h"
#include "pkg/queue/worker.h"

namespace gateway::report {

struct ReportWorkerSettings {
  // Reports waiting at most: a site's extensions many times over.
  size_t max_events = 4096;
  std::chrono::milliseconds max_wait = queue::kDefaultMaxWait;
  std::chrono::milliseconds retry{2000};
};

struct ReportTraits {
  using Key = std::string;
  static size_t Charge(const Report&) { return 1; }
  static std::optional<Key> KeyOf(const Report& report) { return report.exten; }
  static void Fold(Report& waiting, Report&& newer) { report::Fold(waiting, std::move(newer)); }
};

// The line that tells a backlog's losses, and whether it is an error (a
// unit lost a state):
//   "report queue full: N AMI events dropped, U units lost a state, S states
//    skipped for K units and each got its latest"            (Error)
//   "report queue full: S states skipped for K units and each got its latest"
//   "report queue behind: S states skipped for K units and each got its
//    latest"                          (no report found the queue full)
struct LossLine {
  std::string text;
  bool error = false;
};
LossLine LossLineOf(const queue::Losses& losses);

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
  // Whether a report is made again later, from what making it gave.
  static bool Retry(bool made) { return !made; }

  logging::EntryTemplate& log_;
  queue::Worker<Report, ReportTraits> worker_;  // last: stopped and joined first
};

}  // namespace gateway::report
