#include "gateway/start_app.h"

#include <memory>
#include <thread>

#include "common/amisession/client_slot.h"
#include "common/amisession/session.h"
#include "gateway/actions/actions.h"
#include "gateway/commands/handlers.h"
#include "gateway/report/alarm_status.h"
#include "gateway/report/handle_ami.h"
#include "gateway/stclink/gateway_link.h"
#include "gateway/store/db_instance.h"
#include "gateway/store/sql_store.h"

namespace gateway {
namespace {

// The STC's fixed address; never looked up as a name.
constexpr const char* kStcHost = "192.168.17.14";
constexpr int kStcPort = 6090;

}  // namespace

void StartApp(const configs::Config& config, lfshook::EntryTemplate& log) {
  // Every part below lives until the process ends: detached tasks use them.
  // Both of these end the process when they fail.
  sqlx::Engine& db = store::CreateDBInstance(store::DbSettingsFrom(config), log);
  std::shared_ptr<netx::Link> stc = stc::CreateConnection(kStcHost, kStcPort);

  auto* extensions = new store::SqlStore(db);
  // Filled by the AMI session task; until then actions fail as on a link
  // that is down.
  auto* ami = new amiapp::ClientSlot;
  auto* actions = new action::Actions(*ami, log);
  auto* reporter = new report::AlarmReporter(*extensions, stc, log);
  auto* events = new report::GatewayEvents(*extensions, *reporter, log);
  auto handlers = std::make_shared<broadcast::GatewayHandlers>(*extensions, *actions, log);

  amiapp::SessionPlugs plugs;
  plugs.handle = [events](ami::Message& event) { events->handleAMI(event); };
  plugs.callback = [&log] { log.Info("ami callback"); };
  plugs.slot = ami;
  std::thread([&config, &log, plugs = std::move(plugs)]() mutable {
    amiapp::StartSession(config, log, std::move(plugs));
  }).detach();
  std::thread([stc, handlers] { stc::StartStcConnection(stc, handlers); }).detach();
}

}  // namespace gateway
