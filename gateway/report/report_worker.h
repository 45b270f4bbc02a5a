// Takes gateway's event handling off the AMI event task.
//
// The event task must never wait on the STC or on the database: it also
// reads every AMI response and the keep-alive answers. So it only offers
// each event here; events handleAMI may act on (by name) are queued with
// just the headers it reads, and one worker thread runs the handler for
// each, in the order of arrival. The row update and the report of one event
// therefore keep their order, and so do the reports of successive events.
//
// The queue is bounded (ReportWorkerSettings::max_events, 4096 by default,
// each a handful of short texts: well under 1 MiB). An event that finds it
// full is dropped and counted; when the queue is empty again one Warn line
// tells how many were dropped, "report queue full: N AMI events dropped".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/ami/message.h"
#include "pkg/log/logger.h"

namespace gateway::report {

struct ReportWorkerSettings {
  size_t max_events = 4096;
};

// Whether handleAMI may act on an event of this name.
bool MayReport(const ami::Message& event);
// The headers handleAMI reads, in a message of their own.
ami::Message ReportHeaders(const ami::Message& event);

class ReportWorker {
 public:
  using Handler = std::function<void(const ami::Message& event)>;

  ReportWorker(Handler handler, logging::EntryTemplate& log, ReportWorkerSettings settings = {});
  // Stops after the event in hand; events still queued are dropped.
  ~ReportWorker();

  ReportWorker(const ReportWorker&) = delete;
  ReportWorker& operator=(const ReportWorker&) = delete;

  // On the AMI event task; never waits for the worker.
  void Offer(const ami::Message& event);

  struct Stats {
    size_t waiting = 0;
    size_t peak = 0;
    size_t dropped_total = 0;
  };
  Stats stats() const;

 private:
  void Run();

  const Handler handler_;
  logging::EntryTemplate& log_;
  const ReportWorkerSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ami::Message> queue_;
  size_t peak_ = 0;
  size_t dropped_ = 0;  // since the last report
  size_t dropped_total_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace gateway::report
