// The STC simulator's replay mode: the STC end of gateway's link that
// sends recorded command frames when told and keeps every piece gateway
// sends, with its time. It takes a new connection whenever gateway dials
// again. Whoever replays decides when to send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/net/deadline_io.h"
#include "tools/stcsim/splitter.h"

namespace stcsim {

class ReplayPeer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Received {
    Clock::time_point at;
    int connection = 0;  // 1, 2, ... in order of acceptance
    Piece piece;
  };

  // With text, bytes outside frames are kept as text lines (a console
  // peer), not as garbage.
  ReplayPeer(std::string host, uint16_t port, bool text = false);
  ~ReplayPeer();
  ReplayPeer(const ReplayPeer&) = delete;
  ReplayPeer& operator=(const ReplayPeer&) = delete;

  errors::Status Start();
  void Stop();

  // Writes the bytes to the connection open now; false without one.
  bool Send(const std::vector<uint8_t>& bytes);
  // Closes the connection open now, as an STC that ends the link; the next
  // one is taken as it comes.
  void Drop();
  size_t Connections() const;
  bool WaitForConnections(size_t n, Clock::time_point deadline) const;
  std::vector<Received> Pieces() const;

 private:
  void Loop();

  const std::string host_;
  const uint16_t port_;
  const bool text_;
  netx::Fd listener_;
  netx::Wakeup stop_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int peer_fd_ = -1;  // owned by the loop
  size_t connections_ = 0;
  std::vector<Received> received_;
};

}  // namespace stcsim
