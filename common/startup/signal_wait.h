// Holds the main thread until SIGINT or SIGTERM arrives.
#pragma once

namespace utils {

// Registers for SIGINT and SIGTERM (until then they keep their default
// action), logs "Server Start Awaiting Signal", waits for the first one,
// logs "Exiting" and returns. Later signals change nothing.
void Exit();

}  // namespace utils
