#include "bridgewatch/start_app.h"

#include <string>
#include <thread>
#include <utility>

#include "bridgewatch/console/console_link.h"
#include "bridgewatch/console/console_peer.h"
#include "bridgewatch/start_ami.h"

namespace bridgewatch {
namespace {

// The session's plugs, each also telling the site what it did.
amiapp::SessionPlugs Plugs(amiapp::BridgeRegistry& registry, logging::EntryTemplate& log,
                           operations::Operations& ops) {
  health::Site& site = ops.site();
  amiapp::SessionPlugs plugs =
      amiapp::BridgewatchPlugs(registry, log, [&log] { log.Info("ami callback"); }, {});
  sdnotify::Task* event_task = &ops.ami_events();
  plugs.handle = [handle = std::move(plugs.handle), event_task, &registry,
                  &site](ami::Message& event) {
    sdnotify::Task::Busy busy(*event_task);
    handle(event);
    site.SetBridges(registry.size());
  };
  plugs.on_login = [on_login = std::move(plugs.on_login), &registry, &site] {
    on_login();
    site.SetBridges(registry.size());
  };
  plugs.on_report = [&site](int status) {
    status == ami::kConnectOK ? site.AmiLoggedIn() : site.AmiLost();
  };
  return plugs;
}

}  // namespace

void StartApp(const configs::Config& config, logging::EntryTemplate& log,
              operations::Operations& ops) {
  // Nothing waits for either task: both, and the registry, live until the
  // process ends.
  auto* registry = new amiapp::BridgeRegistry;
  health::Site& site = ops.site();
  std::thread([&config, &log, registry, &ops, &site] {
    ami::Settings base;
    base.on_login_refused = [&site] { site.SetAmi(health::AmiState::kRefused); };
    amiapp::StartSession(config, log, Plugs(*registry, log, ops), std::move(base));
  }).detach();
  std::thread([&site] {
    stc::ConsoleLinkSettings settings;
    settings.site = &site;
    stc::ConnectStc(stc::kConsoleHost, std::to_string(stc::kConsolePort), settings);
  }).detach();
}

}  // namespace bridgewatch
