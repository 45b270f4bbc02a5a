// Starts the metrics listener, only when a daemon has metricsListen set:
// without it no listener and no thread exist.
#pragma once

#include <memory>

#include "common/health/daemon_state.h"
#include "common/metrics/build_info.h"
#include "common/metrics/listen.h"
#include "pkg/errors/error.h"

namespace metrics {

class Server;

// The listener serves `state` (which outlives it) while the caller keeps
// it. Errors: the listener cannot bind.
errors::Result<std::unique_ptr<Server>> StartListener(const ListenAddress& address,
                                                      const health::DaemonState& state,
                                                      Daemon daemon, const BuildInfo& build);

}  // namespace metrics
