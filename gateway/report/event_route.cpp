#include "gateway/report/event_route.h"

#include "gateway/report/alarm_status.h"
#include "gateway/report/handle_ami.h"
#include "gateway/report/report_worker.h"

namespace gateway::report {

std::function<void(ami::Message& event)> StartEventRoute(store::ExtensionStore& store,
                                                         std::shared_ptr<netx::LinkSlot> links,
                                                         logging::EntryTemplate& log,
                                                         health::DaemonState& state,
                                                         sdnotify::Task& event_task) {
  // Never destroyed: the AMI session's detached task offers to them until
  // the process ends.
  auto* reporter = new AlarmReporter(store, std::move(links), log, state);
  auto* events = new GatewayEvents(store, *reporter, log);
  auto* worker = new ReportWorker([events](Report& report) { return events->Make(report); }, log);
  return [worker, &event_task](ami::Message& event) {
    sdnotify::Task::Busy busy(event_task);
    worker->Offer(event);
  };
}

}  // namespace gateway::report
