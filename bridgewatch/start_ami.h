// bridgewatch's AMI session.
#pragma once

#include <vector>

#include "bridgewatch/bridges/registry.h"
#include "common/amisession/session.h"

namespace amiapp {

// Starts the session and returns once the first connection attempt has
// begun. Every event goes through handleAMIBridge and then LogAndRenameEvent;
// every successful login empties the bridge registry before `callback`.
// The registry outlives the session.
void StartAMI(const configs::Config& config, logging::EntryTemplate& log, BridgeRegistry& registry,
              ConnectCallback callback, std::vector<EventHandler> handlers);

// The plugs StartAMI uses, for tests that run the session on their own
// client settings.
SessionPlugs BridgewatchPlugs(BridgeRegistry& registry, logging::EntryTemplate& log,
                              ConnectCallback callback, std::vector<EventHandler> handlers);

}  // namespace amiapp
