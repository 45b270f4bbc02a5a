// bridgewatch's AMI session.
#pragma once

#include <vector>

#include "bridgewatch/bridges/registry.h"
#include "common/amisession/session.h"

namespace bridgewatch {

// Starts the session and returns once the first connection attempt has
// begun. Every event goes through bridges::handleAMIBridge and then LogAndRenameEvent;
// every successful login empties the bridge registry before `callback`.
// The registry outlives the session.
void StartAMI(const configs::Config& config, logging::EntryTemplate& log,
              bridges::BridgeRegistry& registry, amisession::ConnectCallback callback,
              std::vector<amisession::EventHandler> handlers);

// The plugs StartAMI uses, for tests that run the session on their own
// client settings.
amisession::SessionPlugs BridgewatchPlugs(bridges::BridgeRegistry& registry,
                                          logging::EntryTemplate& log,
                                          amisession::ConnectCallback callback,
                                          std::vector<amisession::EventHandler> handlers);

}  // namespace bridgewatch
