// Holds the main thread until SIGINT or SIGTERM arrives.
#pragma once

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"

namespace startup {

// Registers for SIGINT and SIGTERM (until then they keep their default
// action), logs "Server Start Awaiting Signal", waits for the first one,
// logs "Exiting" on `log` and returns. Later signals change nothing. When
// the wait cannot be set up it logs "cannot wait for signals: <error>" at
// Error and returns that error at once.
errors::Status WaitForSignal(lfshook::EntryTemplate& log);

}  // namespace startup
