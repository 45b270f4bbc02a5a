// The metrics listener: an HTTP endpoint at /metrics on the metricsListen
// address, served by civetweb's workers within the bounds of server.cpp.
// Made only when the key is set.
#pragma once

#include <memory>

#include "common/metrics/collector.h"
#include "common/metrics/listen.h"
#include "pkg/errors/error.h"

namespace prometheus {
class Exposer;
}

namespace metrics {

class Server {
 public:
  // Errors: the address cannot be bound, e.g.
  // "metrics listener 127.0.0.1:9464: ..." (in use, not an address here).
  static errors::Result<std::unique_ptr<Server>> Start(
      const ListenAddress& address, std::shared_ptr<prometheus::Collectable> collector);
  ~Server();

  // The port bound (the given one, or the one picked for port 0 in tests).
  int port() const;

 private:
  Server() = default;
  std::shared_ptr<prometheus::Collectable> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace metrics
