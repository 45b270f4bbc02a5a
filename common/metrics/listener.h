// Starts the metrics listener, only when a daemon has metricsListen set:
// without it no listener and no thread exist.
#pragma once

#include "common/health/daemon_state.h"
#include "common/metrics/build_info.h"
#include "common/metrics/listen.h"
#include "pkg/errors/error.h"

namespace metrics {

// The listener serves `state` (which lives as long as the process) until
// the process ends. Errors: the listener cannot bind.
errors::Status StartListener(const ListenAddress& address, const health::DaemonState& state,
                             Daemon daemon, const BuildInfo& build);

}  // namespace metrics
