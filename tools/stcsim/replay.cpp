#include "tools/stcsim/replay.h"

#include <poll.h>
#include <sys/socket.h>

#include "pkg/net/tcp.h"

namespace stcsim {

ReplayPeer::ReplayPeer(std::string host, uint16_t port, bool text)
    : host_(std::move(host)), port_(port), text_(text) {}

ReplayPeer::~ReplayPeer() {
  Stop();
}

errors::Status ReplayPeer::Start() {
  auto listener = netx::ListenTcp(host_, port_, 1);
  if (!listener) return errors::Unexpected(listener.error());
  listener_ = std::move(*listener);
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void ReplayPeer::Stop() {
  stop_.Signal();
  if (thread_.joinable()) thread_.join();
}

void ReplayPeer::Loop() {
  netx::Fd peer;
  Splitter splitter(text_);
  auto keep = [&](std::vector<Piece> pieces) {
    std::lock_guard lock(mu_);
    for (auto& p : pieces) {
      received_.push_back({Clock::now(), static_cast<int>(connections_), std::move(p)});
    }
  };
  for (;;) {
    pollfd fds[2] = {{peer ? peer.get() : listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    // A frame cut short is kept once the peer has been quiet a while.
    int rc = ::poll(fds, 2, splitter.holding() ? 500 : -1);
    if (rc < 0) continue;
    if (fds[1].revents) break;
    if (rc == 0) {
      keep(splitter.Flush());
      continue;
    }
    if (!peer) {
      auto fd = netx::Accept(listener_.get());
      if (!fd) continue;
      peer = std::move(*fd);
      splitter = Splitter(text_);
      std::lock_guard lock(mu_);
      peer_fd_ = peer.get();
      ++connections_;
      changed_.notify_all();
      continue;
    }
    uint8_t buf[4096];
    ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      keep(splitter.Flush());
      std::lock_guard lock(mu_);
      peer_fd_ = -1;
      peer.Reset();
      continue;
    }
    keep(splitter.Feed(std::span<const uint8_t>(buf, static_cast<size_t>(n))));
  }
  std::lock_guard lock(mu_);
  peer_fd_ = -1;
}

bool ReplayPeer::Send(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mu_);  // the loop closes the socket only under the lock
  if (peer_fd_ < 0) return false;
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return netx::SendAll(peer_fd_, view, Clock::now() + std::chrono::seconds(5)).has_value();
}

void ReplayPeer::Drop() {
  std::lock_guard lock(mu_);
  // The loop sees the end of the stream and lets the socket go.
  if (peer_fd_ >= 0) ::shutdown(peer_fd_, SHUT_RDWR);
}

size_t ReplayPeer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool ReplayPeer::WaitForConnections(size_t n, Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return connections_ >= n; });
}

std::vector<ReplayPeer::Received> ReplayPeer::Pieces() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace stcsim
