// What bridgewatch plugs into the shared AMI session.
#pragma once

#include <vector>

#include "bridgewatch/bridges/registry.h"
#include "common/amisession/session.h"

namespace bridgewatch {

// Every event goes through bridges::handleAMIBridge and then
// events::LogAndRenameEvent; every successful login empties the bridge
// registry before `callback`. The registry outlives the session.
amisession::SessionPlugs BridgewatchPlugs(bridges::BridgeRegistry& registry,
                                          logging::EntryTemplate& log,
                                          amisession::ConnectCallback callback,
                                          std::vector<amisession::EventHandler> handlers);

}  // namespace bridgewatch
