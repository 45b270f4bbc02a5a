// The metrics module's entry.
#include "common/metrics/plugin.h"

#include <cstdio>

#include "common/metrics/collector.h"
#include "common/metrics/server.h"

// Copies the strings into its own objects but keeps referring to `state`. A failure is written to
// `error`, cut to error_size with its terminating null.
extern "C" __attribute__((visibility("default"))) void* stcpbx_metrics_start(
    const health::DaemonState* state, int daemon, const char* version, const char* commit,
    const char* toolchain, const char* host, uint16_t port, char* error, size_t error_size) {
  auto collector = std::make_shared<metrics::SiteCollector>(
      *state, static_cast<metrics::Daemon>(daemon), metrics::BuildInfo{version, commit, toolchain});
  auto server = metrics::Server::Start({host, port}, std::move(collector));
  if (!server) {
    std::snprintf(error, error_size, "%s", server.error().message().c_str());
    return nullptr;
  }
  // Gives up ownership, so the server keeps running after this returns.
  return server->release();
}
