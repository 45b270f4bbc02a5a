// The wiring of bridgewatch: starts its AMI session and its console link and
// returns at once.
#pragma once

#include "common/config/config.h"
#include "pkg/log/logger.h"

namespace bridgewatch {

void StartApp(const configs::Config& config, lfshook::EntryTemplate& log);

}  // namespace bridgewatch
