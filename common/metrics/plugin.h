// The boundary between a daemon and the metrics module: the module (with
// prometheus-cpp and its HTTP server) is loaded only when metricsListen is
// set, so a daemon without metrics maps none of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/health/daemon_state.h"

// The module's file name (see loader.cpp for where it is looked for).
#define STCPBX_METRICS_MODULE "libstcpbx_metrics.so"
#define STCPBX_METRICS_START "stcpbx_metrics_start"

extern "C" {

// Starts the listener on host:port for `state` (which outlives it) and
// returns its handle, never freed; nullptr on failure with the reason in
// `error`. `daemon` is a metrics::Daemon.
using StcpbxMetricsStart = void* (*)(const health::DaemonState* state, int daemon,
                                     const char* version, const char* commit, const char* toolchain,
                                     const char* host, uint16_t port, char* error,
                                     size_t error_size);
}
