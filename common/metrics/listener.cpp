#include "common/metrics/listener.h"

#include "common/metrics/collector.h"
#include "common/metrics/server.h"

namespace metrics {

errors::Status StartListener(const ListenAddress& address, const health::DaemonState& state,
                             Daemon daemon, const BuildInfo& build) {
  auto collector = std::make_shared<SiteCollector>(state, daemon, build);
  auto server = Server::Start(address, std::move(collector));
  if (!server) return errors::Fail(server.error());
  // Never destroyed: its threads serve until the process ends.
  server->release();
  return {};
}

}  // namespace metrics
