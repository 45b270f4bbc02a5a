// Holds the main thread until SIGINT or SIGTERM arrives.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/errors/error.h"
#include "pkg/log/logger.h"

namespace startup {

// What the service manager's side of start-up adds to the wait; the
// defaults add nothing.
struct WaitHooks {
  std::function<void()> on_waiting;  // right after "Server Start Awaiting Signal"
  std::function<void()> beat;        // every beat_period while waiting
  std::chrono::milliseconds beat_period{0};
};

// Registers for SIGINT and SIGTERM (until then they keep their default
// action), logs "Server Start Awaiting Signal", waits for the first one,
// logs "Exiting" on `log` and returns. Later signals change nothing. When
// the wait cannot be set up it logs "cannot wait for signals: <error>" at
// Error and returns that error at once.
errors::Status WaitForSignal(logging::EntryTemplate& log, const WaitHooks& hooks = {});

}  // namespace startup
