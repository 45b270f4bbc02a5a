// Holds the main thread until SIGINT or SIGTERM arrives.
#pragma once

#include "pkg/log/logger.h"

namespace startup {

// Registers for SIGINT and SIGTERM (until then they keep their default
// action), logs "Server Start Awaiting Signal", waits for the first one,
// logs "Exiting" on `log` and returns. Later signals change nothing.
void WaitForSignal(lfshook::EntryTemplate& log);

}  // namespace startup
