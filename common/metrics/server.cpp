/*
 * An HTTP exposer is started on the given address and the collector is registered with it. A
 * failed bind becomes an error result instead of an exception.
 */
#include "common/metrics/server.h"

#include <fmt/format.h>
#include <prometheus/exposer.h>

#include <exception>

namespace metrics {

errors::Result<std::unique_ptr<Server>> Server::Start(
    const ListenAddress& address, std::shared_ptr<prometheus::Collectable> collector) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<Server> server(new Server());
  server->collector_ = std::move(collector);
  // civetweb throws when it cannot listen; the error stays at this edge.
  try {
    server->exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address.Text(), "num_threads", "1"});
  } catch (const std::exception& e) {
    return errors::Fail(fmt::format("metrics listener {}: {}", address.Text(), e.what()));
  }
  // The exposer keeps only a weak pointer; collector_ keeps the collector alive.
  server->exposer_->RegisterCollectable(server->collector_);
  return server;
}

// Defined here because the header only declares Exposer, and unique_ptr needs the full type to
// delete it.
Server::~Server() = default;

int Server::port() const {
  auto ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace metrics
