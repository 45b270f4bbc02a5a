#include "bridgewatch/session_plugs.h"

#include <utility>

#include "bridgewatch/events/event_handler.h"

namespace bridgewatch {

amisession::SessionPlugs BridgewatchPlugs(bridges::BridgeRegistry& registry,
                                          logging::EntryTemplate& log,
                                          amisession::ConnectCallback callback,
                                          std::vector<amisession::EventHandler> handlers) {
  amisession::SessionPlugs plugs;
  plugs.handle = [&registry, &log](ami::Message& event) {
    bridges::handleAMIBridge(registry, event, log);
    events::LogAndRenameEvent(event, log);
  };
  plugs.on_login = [&registry] { bridges::ClearBridge(registry); };
  plugs.callback = std::move(callback);
  plugs.further = std::move(handlers);
  return plugs;
}

}  // namespace bridgewatch
