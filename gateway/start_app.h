// The wiring of gateway: makes its parts, hands each what it uses, starts
// their tasks and returns at once.
#pragma once

#include "common/config/config.h"
#include "pkg/log/logger.h"

namespace gateway {

void StartApp(const configs::Config& config, lfshook::EntryTemplate& log);

}  // namespace gateway
