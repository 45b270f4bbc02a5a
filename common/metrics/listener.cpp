/*
 * Ties a SiteCollector over the daemon's state to a Server and returns whatever Server::Start
 * returns, so a failed bind reaches the caller as its error.
 */
#include "common/metrics/listener.h"

#include "common/metrics/collector.h"
#include "common/metrics/server.h"

namespace metrics {

errors::Result<std::unique_ptr<Server>> StartListener(const ListenAddress& address,
                                                      const health::DaemonState& state,
                                                      Daemon daemon, const BuildInfo& build) {
  auto collector = std::make_shared<SiteCollector>(state, daemon, build);
  return Server::Start(address, std::move(collector));
}

}  // namespace metrics
