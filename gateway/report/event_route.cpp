/*
 * Builds the chain that an event passes through, last link first, since each part takes the one it
 * feeds. The returned handler offers the event to the worker, directly or by way of the resync;
 * the worker's callback gives each report to the events object, which uses the reporter for alarm
 * frames.
 */
#include "gateway/report/event_route.h"

#include "gateway/report/alarm_status.h"
#include "gateway/report/handle_ami.h"
#include "gateway/report/report_worker.h"
#include "gateway/report/state_resync.h"

namespace gateway::report {

std::function<void(ami::Message& event)> StartEventRoute(store::ExtensionStore& store,
                                                         std::shared_ptr<netx::LinkSlot> links,
                                                         logging::EntryTemplate& log,
                                                         health::DaemonState& state,
                                                         sdnotify::Task& event_task,
                                                         RouteParts parts) {
  // Never destroyed: the AMI session's detached task offers to them until
  // the process ends.
  auto* reporter = new AlarmReporter(store, std::move(links), log, state,
                                     StatusSettings{.latest = parts.latest});
  auto* events = new GatewayEvents(store, *reporter, log);
  auto* worker = new ReportWorker([events](Report& report) { return events->Make(report); }, log);
  // With a resync, live events enter through it, and the worker gets only what the callback passes
  // on.
  if (parts.resync_from != nullptr) {
    auto* resync = new StateResync(
        *parts.resync_from, [worker](const ami::Message& event) { worker->Offer(event); }, log);
    // Without resync_from this is never written, so the caller's pointer keeps the value it had.
    if (parts.resync != nullptr) *parts.resync = resync;
    return [resync, &event_task](ami::Message& event) {
      sdnotify::Task::Busy busy(event_task);
      resync->OfferLive(event);
    };
  }
  return [worker, &event_task](ami::Message& event) {
    sdnotify::Task::Busy busy(event_task);
    worker->Offer(event);
  };
}

}  // namespace gateway::report
