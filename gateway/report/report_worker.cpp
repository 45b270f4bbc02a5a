#include "gateway/report/report_worker.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "pkg/threads/name.h"

namespace gateway::report {
namespace {

constexpr std::array<std::string_view, 5> kReportedEvents = {
    "DialBegin", "DialEnd", "QueueCallerJoin", "ExtensionStatus", "BridgeEnter"};
constexpr std::array<std::string_view, 5> kReadHeaders = {"Event", "CallerIDNum", "DestCallerIDNum",
                                                          "Exten", "StatusText"};

}  // namespace

bool MayReport(const ami::Message& event) {
  const std::string_view name = event.Get("Event");
  return std::find(kReportedEvents.begin(), kReportedEvents.end(), name) != kReportedEvents.end();
}

ami::Message ReportHeaders(const ami::Message& event) {
  ami::Message kept;
  kept.reserve(kReadHeaders.size());
  for (std::string_view name : kReadHeaders) {
    if (event.Has(name)) kept.Set(name, event.Get(name));
  }
  return kept;
}

ReportWorker::ReportWorker(Handler handler, logging::EntryTemplate& log,
                           ReportWorkerSettings settings)
    : handler_(std::move(handler)), log_(log), settings_(settings) {
  worker_ = std::thread([this] {
    threads::NameThisThread("reports");
    Run();
  });
}

ReportWorker::~ReportWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void ReportWorker::Offer(const ami::Message& event) {
  if (!MayReport(event)) return;
  ami::Message kept = ReportHeaders(event);
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= settings_.max_events) {
      ++dropped_;
      ++dropped_total_;
      return;
    }
    queue_.push_back(std::move(kept));
    peak_ = std::max(peak_, queue_.size());
  }
  cv_.notify_one();
}

ReportWorker::Stats ReportWorker::stats() const {
  std::lock_guard lock(mu_);
  return {queue_.size(), peak_, dropped_total_};
}

void ReportWorker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    ami::Message event = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    handler_(event);
    lock.lock();
    if (queue_.empty() && dropped_ > 0) {
      const size_t dropped = std::exchange(dropped_, 0);
      lock.unlock();
      log_.Warnf("report queue full: {} AMI events dropped", dropped);
      lock.lock();
    }
  }
}

}  // namespace gateway::report
