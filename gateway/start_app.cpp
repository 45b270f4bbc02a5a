#include "gateway/start_app.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/amisession/client_slot.h"
#include "common/amisession/session.h"
#include "common/operations/counting_sender.h"
#include "gateway/actions/actions.h"
#include "gateway/commands/handlers.h"
#include "gateway/report/alarm_status.h"
#include "gateway/report/handle_ami.h"
#include "gateway/report/report_worker.h"
#include "gateway/stclink/gateway_link.h"
#include "gateway/stclink/stc_peer.h"
#include "gateway/stclink/stc_session.h"
#include "gateway/store/db_instance.h"
#include "gateway/store/health_store.h"
#include "gateway/store/sql_store.h"
#include "pkg/net/link_slot.h"

namespace gateway {
namespace {

// stcReconnectSeconds; a value that is no period is reported and means none.
std::chrono::seconds ReconnectPeriod(const configs::Config& config, logging::EntryTemplate& log) {
  auto period = configs::StcReconnectPeriod(config);
  if (!period) {
    log.Errorf("{}; the STC link is not reopened", period.error().message());
    return std::chrono::seconds(0);
  }
  return *period;
}

// The command reader and the heartbeat: on the one link for good, or, with
// a redial period, on each link the session dials after the last broke.
// `site` hears of the link's state, its commands and its heartbeats.
void StartStcTasks(const std::shared_ptr<netx::LinkSlot>& links,
                   std::shared_ptr<broadcast::CommandHandlers> handlers, std::chrono::seconds every,
                   logging::EntryTemplate& log, health::Site& site) {
  if (every.count() == 0) {
    std::thread([link = links->Get(), handlers, &site] {
      stc::GatewayLinkSettings settings;
      settings.site = &site;
      stc::StartStcConnection(link, handlers, settings);
    }).detach();
    return;
  }
  stc::RedialParts parts{
      .read =
          [handlers, &site](std::shared_ptr<netx::Link> link) {
            broadcast::HandleStcCmd(std::move(link), handlers,
                                    broadcast::ReaderSettings{netx::Stdout(), &site});
          },
      .heartbeat = {.frame = stc::CountedHeartbeat(&site)},
      .dial = [] { return stc::DialStc(stc::kStcHost, stc::kStcPort); },
      .every = every,
  };
  std::thread([links, parts, &log] { stc::KeepStcLinkUp(links, parts, log); }).detach();
}

}  // namespace

void StartApp(const configs::Config& config, logging::EntryTemplate& log,
              operations::Operations& ops) {
  health::Site& site = ops.site();
  // Every part below lives until the process ends: detached tasks use them.
  // Both of these end the process when they fail.
  sqlx::Engine& db = store::CreateDBInstance(store::DbSettingsFrom(config), log);
  site.DbResult(true);  // its ping went through
  auto links =
      std::make_shared<netx::LinkSlot>(stc::CreateConnection(stc::kStcHost, stc::kStcPort));
  site.SetStc(health::StcState::kLinked);

  auto* extensions = new store::HealthStore(*new store::SqlStore(db), site);
  // Filled by the AMI session task; until then actions fail as on a link
  // that is down.
  auto* ami = new amiapp::ClientSlot;
  auto* actions = new action::Actions(*new operations::CountingSender(*ami, site), log);
  report::StatusSettings status_settings;
  status_settings.site = &site;
  auto* reporter = new report::AlarmReporter(*extensions, links, log, status_settings);
  auto* events = new report::GatewayEvents(*extensions, *reporter, log);
  // The AMI event task only offers each event: the worker writes the rows
  // and the reports, so that the event task, which also reads every answer
  // of the PBX, never waits on the STC or the database.
  auto* reports = new report::ReportWorker(
      [events](const ami::Message& event) { events->handleAMI(event); }, log);
  auto handlers = std::make_shared<broadcast::GatewayHandlers>(*extensions, *actions, log);

  amiapp::SessionPlugs plugs;
  sdnotify::Task* event_task = &ops.ami_events();
  plugs.handle = [reports, event_task](ami::Message& event) {
    sdnotify::Task::Busy busy(*event_task);
    reports->Offer(event);
  };
  plugs.callback = [&log] { log.Info("ami callback"); };
  plugs.slot = ami;
  plugs.on_report = [&site](int status) {
    status == ami::kConnectOK ? site.AmiLoggedIn() : site.AmiLost();
  };
  ami::Settings base;
  base.on_login_refused = [&site] { site.SetAmi(health::AmiState::kRefused); };
  std::thread([&config, &log, plugs = std::move(plugs), base = std::move(base)]() mutable {
    amiapp::StartSession(config, log, std::move(plugs), std::move(base));
  }).detach();
  StartStcTasks(links, handlers, ReconnectPeriod(config, log), log, site);
}

}  // namespace gateway
