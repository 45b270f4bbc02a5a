#include "common/metrics/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <prometheus/exposer.h>
#include <sys/socket.h>

#include <cstdlib>
#include <exception>
#include <filesystem>

namespace metrics {
namespace {

// civetweb serves one connection per worker, first come first served, so
// every connection that holds a worker delays a scrape. The bounds:
// - a request must arrive whole within kRequestTimeout, so a slow client
//   holds a worker for that long at most;
// - kWorkers workers serve at once: that many slow clients, less a few for
//   scrapes, before a scrape waits;
// - a connection that sends nothing stays in the kernel for kQuietHold
//   (TCP_DEFER_ACCEPT) and never reaches a worker; the backlog holds the
//   kernel's limit of such connections (net.core.somaxconn, 4096 by
//   default);
// - Prometheus's request is well under kMaxRequest.
constexpr int kWorkers = 64;
constexpr int kRequestTimeoutMs = 3000;
constexpr int kQueue = 32;
constexpr int kBacklog = 4096;
constexpr int kMaxRequest = 8192;
constexpr int kQuietHoldSeconds = 600;

std::vector<std::string> Options(const ListenAddress& address) {
  return {"listening_ports",    address.Text(),
          "num_threads",        std::to_string(kWorkers),
          "request_timeout_ms", std::to_string(kRequestTimeoutMs),
          "connection_queue",   std::to_string(kQueue),
          "listen_backlog",     std::to_string(kBacklog),
          "max_request_size",   std::to_string(kMaxRequest),
          "enable_keep_alive",  "no"};
}

// civetweb has no option for TCP_DEFER_ACCEPT, and does not hand out its
// listening socket: it is found among the process's descriptors as the
// listening TCP socket on `port`. Nothing else here listens on that port,
// since the bind succeeded.
void HoldQuietConnections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // The listing's own descriptor is among them; it is no socket.
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    int seconds = kQuietHoldSeconds;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  }
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Start(
    const ListenAddress& address, std::shared_ptr<prometheus::Collectable> collector) {
  std::unique_ptr<Server> server(new Server());
  server->collector_ = std::move(collector);
  // civetweb throws when it cannot listen; the error stays at this edge.
  try {
    server->exposer_ = std::make_unique<prometheus::Exposer>(Options(address));
  } catch (const std::exception& e) {
    return errors::Fail(fmt::format("metrics listener {}: {}", address.Text(), e.what()));
  }
  HoldQuietConnections(server->port());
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
