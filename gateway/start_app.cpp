#include "gateway/start_app.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/amisession/client_slot.h"
#include "common/amisession/session.h"
#include "gateway/actions/actions.h"
#include "gateway/commands/handlers.h"
#include "gateway/report/alarm_status.h"
#include "gateway/report/handle_ami.h"
#include "gateway/report/report_worker.h"
#include "gateway/stclink/gateway_link.h"
#include "gateway/stclink/stc_session.h"
#include "gateway/store/db_instance.h"
#include "gateway/store/sql_store.h"
#include "pkg/net/link_slot.h"

namespace gateway {
namespace {

// The STC's fixed address; never looked up as a name.
constexpr const char* kStcHost = "192.168.17.14";
constexpr int kStcPort = 6090;

// stcReconnectSeconds; a value that is no period is reported and means none.
std::chrono::seconds ReconnectPeriod(const configs::Config& config, lfshook::EntryTemplate& log) {
  auto period = configs::StcReconnectPeriod(config);
  if (!period) {
    log.Errorf("{}; the STC link is not reopened", period.error().message());
    return std::chrono::seconds(0);
  }
  return *period;
}

// The command reader and the heartbeat: on the one link for good, or, with
// a redial period, on each link the session dials after the last broke.
void StartStcTasks(const std::shared_ptr<netx::LinkSlot>& links,
                   std::shared_ptr<broadcast::CommandHandlers> handlers, std::chrono::seconds every,
                   lfshook::EntryTemplate& log) {
  if (every.count() == 0) {
    std::thread([link = links->Get(), handlers] {
      stc::StartStcConnection(link, handlers);
    }).detach();
    return;
  }
  stc::RedialParts parts{
      .read =
          [handlers](std::shared_ptr<netx::Link> link) {
            broadcast::HandleStcCmd(std::move(link), handlers);
          },
      .heartbeat = {.frame = stc::HeartbeatFrame},
      .dial = [] { return stc::DialStc(kStcHost, kStcPort); },
      .every = every,
  };
  std::thread([links, parts, &log] { stc::KeepStcLinkUp(links, parts, log); }).detach();
}

}  // namespace

void StartApp(const configs::Config& config, lfshook::EntryTemplate& log) {
  // Every part below lives until the process ends: detached tasks use them.
  // Both of these end the process when they fail.
  sqlx::Engine& db = store::CreateDBInstance(store::DbSettingsFrom(config), log);
  auto links = std::make_shared<netx::LinkSlot>(stc::CreateConnection(kStcHost, kStcPort));

  auto* extensions = new store::SqlStore(db);
  // Filled by the AMI session task; until then actions fail as on a link
  // that is down.
  auto* ami = new amiapp::ClientSlot;
  auto* actions = new action::Actions(*ami, log);
  auto* reporter = new report::AlarmReporter(*extensions, links, log);
  auto* events = new report::GatewayEvents(*extensions, *reporter, log);
  // The AMI event task only offers each event: the worker writes the rows
  // and the reports, so that the event task, which also reads every answer
  // of the PBX, never waits on the STC or the database.
  auto* reports = new report::ReportWorker(
      [events](const ami::Message& event) { events->handleAMI(event); }, log);
  auto handlers = std::make_shared<broadcast::GatewayHandlers>(*extensions, *actions, log);

  amiapp::SessionPlugs plugs;
  plugs.handle = [reports](ami::Message& event) { reports->Offer(event); };
  plugs.callback = [&log] { log.Info("ami callback"); };
  plugs.slot = ami;
  std::thread([&config, &log, plugs = std::move(plugs)]() mutable {
    amiapp::StartSession(config, log, std::move(plugs));
  }).detach();
  StartStcTasks(links, handlers, ReconnectPeriod(config, log), log);
}

}  // namespace gateway
