#include "bridgewatch/start_app.h"

#include <string>
#include <thread>
#include <utility>

#include "bridgewatch/bridges/bridge_resync.h"
#include "bridgewatch/console/console_link.h"
#include "bridgewatch/console/console_peer.h"
#include "bridgewatch/session_plugs.h"
#include "common/amisession/client_slot.h"
#include "pkg/threads/name.h"

namespace bridgewatch {
namespace {

// The session's plugs, each also telling the daemon state what it did.
amisession::SessionPlugs Plugs(bridges::BridgeRegistry& registry, logging::EntryTemplate& log,
                               operations::Operations& ops) {
  health::DaemonState& state = ops.state();
  amisession::SessionPlugs plugs =
      BridgewatchPlugs(registry, log, [&log] { log.Info("ami callback"); }, {});
  sdnotify::Task* event_task = &ops.ami_events();
  plugs.handle = [handle = std::move(plugs.handle), event_task, &registry,
                  &state](ami::Message& event) {
    sdnotify::Task::Busy busy(*event_task);
    handle(event);
    state.SetBridges(registry.size());
  };
  plugs.on_login = [on_login = std::move(plugs.on_login), &registry, &state] {
    on_login();
    state.SetBridges(registry.size());
  };
  plugs.on_report = [&state](int status) {
    status == ami::kConnectOK ? state.AmiLoggedIn() : state.AmiLost();
  };
  return plugs;
}

// With resyncOnStart, each login's emptied registry is filled again from
// the PBX's bridges (bridge_resync.h); an unusable value is reported and
// means no.
void AddResync(amisession::SessionPlugs& plugs, const configs::Config& config,
               bridges::BridgeRegistry& registry, logging::EntryTemplate& log,
               health::DaemonState& state) {
  auto on = configs::ResyncOnStart(config);
  if (!on) log.Errorf("{}; no resync", on.error().message());
  if (!on || !*on) return;
  auto* slot = new amisession::ClientSlot;
  auto* resync = new bridges::BridgeResync(
      registry, *slot, log, [&registry, &state] { state.SetBridges(registry.size()); });
  plugs.slot = slot;
  plugs.handle = [resync, handle = std::move(plugs.handle)](ami::Message& event) {
    resync->OfferLive(event, handle);
  };
  plugs.on_login = [resync, on_login = std::move(plugs.on_login)] {
    on_login();
    resync->Request();
  };
}

}  // namespace

void StartApp(const configs::Config& config, logging::EntryTemplate& log,
              operations::Operations& ops) {
  // Nothing waits for either task: both, and the registry, live until the
  // process ends.
  auto* registry = new bridges::BridgeRegistry;
  health::DaemonState& state = ops.state();
  std::thread([&config, &log, registry, &ops, &state] {
    threads::NameThisThread("ami-start");
    ami::Settings base;
    base.on_login_refused = [&state] { state.SetAmi(health::AmiState::kRefused); };
    base.on_tls_peer = [&state](const tls::PeerCertificate& peer) {
      state.SetAmiTlsNotAfter(peer.not_after);
    };
    amisession::SessionPlugs plugs = Plugs(*registry, log, ops);
    AddResync(plugs, config, *registry, log, state);
    amisession::StartSession(config, log, std::move(plugs), std::move(base));
  }).detach();
  std::thread([&state] {
    threads::NameThisThread("console-input");
    console::ConnectStc(console::kConsoleHost, std::to_string(console::kConsolePort), state);
  }).detach();
}

}  // namespace bridgewatch
