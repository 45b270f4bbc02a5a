#include "gateway/start_app.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/amisession/client_slot.h"
#include "common/amisession/session.h"
#include "gateway/actions/actions.h"
#include "gateway/actions/counting_sender.h"
#include "gateway/commands/handlers.h"
#include "gateway/instance/instance_lock.h"
#include "gateway/report/alarm_status.h"
#include "gateway/report/event_route.h"
#include "gateway/report/latest_states.h"
#include "gateway/report/state_resync.h"
#include "gateway/stclink/gateway_link.h"
#include "gateway/stclink/stc_peer.h"
#include "gateway/stclink/stc_session.h"
#include "gateway/store/db_instance.h"
#include "gateway/store/health_store.h"
#include "gateway/store/sql_store.h"
#include "pkg/net/link_slot.h"
#include "pkg/threads/name.h"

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

// resyncOnStart; a value that is neither true nor false is reported and
// means no.
bool ResyncWanted(const configs::Config& config, logging::EntryTemplate& log) {
  auto on = configs::ResyncOnStart(config);
  if (!on) {
    log.Errorf("{}; no resync", on.error().message());
    return false;
  }
  return *on;
}

// The command reader and the heartbeat: on the one link for good, or, with
// a redial period, on each link the session dials after the last broke.
// `state` hears of the link's state, its commands and its heartbeats.
void StartStcTasks(const std::shared_ptr<netx::LinkSlot>& links,
                   std::shared_ptr<stclink::CommandHandlers> handlers, std::chrono::seconds every,
                   logging::EntryTemplate& log, health::DaemonState& state,
                   report::LatestStates& latest,
                   const stclink::GatewayLinkSettings& link_settings) {
  if (every.count() == 0) {
    std::thread([link = links->Get(), handlers, &state, link_settings] {
      threads::NameThisThread("stc-start");
      stclink::StartStcConnection(link, handlers, state, link_settings);
    }).detach();
    return;
  }
  stclink::RedialParts parts{
      .read =
          [handlers, &state](std::shared_ptr<netx::Link> link) {
            stclink::HandleStcCmd(std::move(link), handlers, state);
          },
      .heartbeat = {.frame = stclink::CountedHeartbeat(state),
                    .first_at_once = !link_settings.source_address.empty()},
      .dial =
          [link_settings] {
            return stclink::DialStc(stclink::kStcHost, stclink::kStcPort, link_settings);
          },
      .every = every,
      .state = &state,
      // Each unit's latest state, whatever became of it on the old link.
      .relinked =
          [&latest, &log] {
            if (size_t units = latest.Resend(); units > 0)
              log.Infof("STC link: resent the latest state of {} units", units);
          },
  };
  std::thread([links, parts, &log] {
    threads::NameThisThread("stc-redial");
    stclink::KeepStcLinkUp(links, parts, log);
  }).detach();
}

}  // namespace

void StartApp(const configs::Config& config, logging::EntryTemplate& log,
              operations::Operations& ops, startup::Owner& owner) {
  // Before anything is dialled: a second gateway would give the STC a
  // second link.
  instance::HoldOrExit(log);
  health::DaemonState& state = ops.state();
  // Every part below lives until the process ends, kept by `owner`:
  // detached tasks use them.
  // Both of these end the process when they fail.
  sqlx::Engine& db = store::CreateDBInstance(store::DbSettingsFrom(config), log);
  state.DbResult(true);  // its ping went through
  const stclink::GatewayLinkSettings link_settings{.source_address = config.PairVirtualAddress};
  auto links = std::make_shared<netx::LinkSlot>(
      stclink::CreateConnection(stclink::kStcHost, stclink::kStcPort, link_settings));
  state.SetStc(health::StcState::kLinked);

  auto& sql = owner.Keep(std::make_unique<store::SqlStore>(db));
  auto& extensions = owner.Keep(std::make_unique<store::HealthStore>(sql, state));
  // Filled by the AMI session task; until then actions fail as on a link
  // that is down.
  auto* ami = &owner.Keep(std::make_unique<amisession::ClientSlot>());
  auto& counting = owner.Keep(std::make_unique<actions::CountingSender>(*ami, state));
  auto& actions = owner.Keep(std::make_unique<actions::Actions>(counting, state, log));
  auto handlers = std::make_shared<commands::GatewayHandlers>(extensions, actions, log);

  amisession::SessionPlugs plugs;
  // The AMI event task only offers each event: the report worker writes the
  // rows and the reports, so that the event task, which also reads every
  // answer of the PBX, never waits on the STC or the database.
  auto* latest = &owner.Keep(std::make_unique<report::LatestStates>(
      links, [&state](netx::Link& link, std::span<const uint8_t> frame, uint32_t unit) {
        report::SendToStc(link, frame, state, {}, unit);
      }));
  report::StateResync* resync = nullptr;
  plugs.handle = report::StartEventRoute(extensions, links, log, state, ops.ami_events(),
                                         {.latest = latest,
                                          .resync_from = ResyncWanted(config, log) ? ami : nullptr,
                                          .resync = &resync});
  if (resync != nullptr) plugs.on_login = [resync] { resync->Request(); };
  plugs.callback = [&log] { log.Info("ami callback"); };
  plugs.slot = ami;
  plugs.on_report = [&state](int status) {
    status == ami::kConnectOK ? state.AmiLoggedIn() : state.AmiLost();
  };
  ami::Settings base;
  base.on_login_refused = [&state] { state.SetAmi(health::AmiState::kRefused); };
  base.on_tls_peer = [&state](const tls::PeerCertificate& peer) {
    state.SetAmiTlsNotAfter(peer.not_after);
  };
  std::thread([&config, &log, &owner, plugs = std::move(plugs), base = std::move(base)]() mutable {
    threads::NameThisThread("ami-start");
    owner.Keep(amisession::StartSession(config, log, std::move(plugs), std::move(base)));
  }).detach();
  StartStcTasks(links, handlers, ReconnectPeriod(config, log), log, state, *latest, link_settings);
}

}  // namespace gateway
