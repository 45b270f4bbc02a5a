// The entry shared by both daemons: build information, configuration,
// logging, the deliverable's wiring, then the signal wait.
#pragma once

#include "common/config/config.h"
#include "common/metrics/build_info.h"
#include "common/operations/operations.h"
#include "common/startup/owner.h"
#include "pkg/log/logger.h"

namespace startup {

// A deliverable's wiring: makes its parts, hands each what it uses, starts
// their tasks and returns.
// `ops` holds the daemon's state for the parts to bump; `owner` keeps the
// parts.
using StartAppFunction = void (*)(const configs::Config& config, logging::EntryTemplate& log,
                                  operations::Operations& ops, Owner& owner);

// Logs the three build-information lines, or nothing when gitCommitCode is
// empty.
void initVersion(logging::EntryTemplate& log);

// Runs start-up with the deliverable's StartApp and returns the exit status;
// the caller ends the process with it through std::_Exit.
// A missing configuration ends start-up with status 1 after its Error line.
int Main(StartAppFunction StartApp, metrics::Daemon daemon);

}  // namespace startup
