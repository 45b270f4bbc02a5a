// The wiring of bridgewatch: starts its AMI session and its console link and
// returns at once.
#pragma once

#include "common/config/config.h"
#include "common/operations/operations.h"
#include "common/startup/owner.h"
#include "pkg/log/logger.h"

namespace bridgewatch {

// `ops` holds the daemon's state, which the parts bump.
void StartApp(const configs::Config& config, logging::EntryTemplate& log,
              operations::Operations& ops, startup::Owner& owner);

}  // namespace bridgewatch
