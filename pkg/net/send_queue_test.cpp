// The link's send queue: a peer that stops reading never holds a sender,
// what fits goes out whole and in order, what does not is counted once per
// stall, and every failure reaches the frame's own report exactly once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/net/link.h"
#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace netx {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::OutputCapture;

struct Pair {
  std::shared_ptr<Link> link;
  Fd peer;
};

// Small socket buffers on both sides, so a peer that does not read fills
// them within a few kilobytes.
Pair Connect(LinkSettings settings) {
  LoopbackListener listener;
  Fd fd = DialTcp("127.0.0.1", listener.port()).value();
  Fd peer = listener.Accept().value();
  int small = 4096;
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return {std::make_shared<Link>(std::move(fd), std::move(settings)), std::move(peer)};
}

// 16 bytes: a producer tag, a 32-bit sequence number, then ten bytes of
// (tag + sequence) mod 256.
std::vector<uint8_t> Frame(uint8_t tag, uint32_t seq) {
  std::vector<uint8_t> f(17, static_cast<uint8_t>(tag + seq));
  f[0] = tag;
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  f[16] = 0xFE;
  return f;
}
constexpr size_t kFrameSize = 17;

// Failure reports of one producer.
struct Failures {
  std::mutex mu;
  std::vector<std::string> errors;
  std::shared_ptr<const SendFailed> Report() {
    return std::make_shared<const SendFailed>([this](const errors::Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.message());
    });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return errors.size();
  }
};

// Reads and discards until the link's queue is empty and nothing more comes.
void Drain(int fd, Link& link) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    if (link.QueueStats().frames == 0) return;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(SendQueueTest, StalledPeerHoldsNoSenderAndOneLineCountsTheStall) {
  OutputCapture out;
  auto [link, peer] =
      Connect({.send_queue_bytes = 64 * 1024, .out = out.out(), .peer_name = "STC"});
  Failures failures;
  auto report = failures.Report();

  // Two producers, far more than the socket buffers and the queue hold,
  // while the peer reads nothing: they finish all the same.
  constexpr uint32_t kEach = 20'000;
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (uint8_t tag : {1, 2}) {
    producers.emplace_back([&, tag] {
      for (uint32_t i = 0; i < kEach; ++i) ASSERT_TRUE(link->Send(Frame(tag, i), report));
      ++finished;
    });
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return finished == 2; }, 20s)) << "a sender blocked";
  for (auto& p : producers) p.join();
  SendQueueStats stalled = link->QueueStats();
  EXPECT_GT(stalled.dropped_total, 0u);
  EXPECT_LE(stalled.peak_bytes, 64u * 1024);
  EXPECT_EQ(out.Text(), "") << "nothing is said while the stall lasts";

  // The peer reads again: every frame that was kept arrives whole, each
  // producer's in order, and the queue empties.
  uint32_t next[3] = {0, 0, 0};
  uint32_t received = 0;
  const uint32_t kept = 2 * kEach - static_cast<uint32_t>(stalled.dropped_total);
  while (received < kept) {
    auto f = testing::ReadExactly(peer.get(), kFrameSize);
    ASSERT_TRUE(f) << f.error().message() << " after " << received;
    uint8_t tag = (*f)[0];
    ASSERT_TRUE(tag == 1 || tag == 2) << "bytes of two frames mixed";
    uint32_t seq =
        uint32_t{(*f)[1]} << 24 | uint32_t{(*f)[2]} << 16 | uint32_t{(*f)[3]} << 8 | (*f)[4];
    ASSERT_GE(seq, next[tag]) << "out of order";
    ASSERT_EQ(*f, Frame(tag, seq));
    next[tag] = seq + 1;
    ++received;
  }
  ASSERT_TRUE(out.WaitFor("send queue full:"));
  EXPECT_EQ(out.Text(), "send queue full: " + std::to_string(stalled.dropped_total) +
                            " frames dropped while the STC was not reading\n");
  EXPECT_EQ(link->QueueStats().frames, 0u);
  EXPECT_EQ(failures.count(), 0u);

  // A later stall is a new count on a line of its own.
  for (uint32_t i = 0; i < kEach; ++i) ASSERT_TRUE(link->Send(Frame(1, kEach + i), report));
  const size_t second = link->QueueStats().dropped_total - stalled.dropped_total;
  ASSERT_GT(second, 0u);
  Drain(peer.get(), *link);
  ASSERT_TRUE(out.WaitFor("send queue full:", 10s, 2));
  EXPECT_NE(out.Text().find("send queue full: " + std::to_string(second) + " frames"),
            std::string::npos)
      << out.Text();
}

// Keyed frames (a unit's state) replace the newest waiting frame of their
// key, once a few of that key wait, while the peer does not read: the peer
// gets each key's frames in order, always its last, and the queue holds a
// few frames per key.
TEST(SendQueueTest, AKeysNewerFrameReplacesItsWaitingOneAndTheLastAlwaysArrives) {
  OutputCapture out;
  auto [link, peer] =
      Connect({.send_queue_bytes = 64 * 1024, .out = out.out(), .peer_name = "STC"});
  // Fill the socket buffers first, so that what follows waits in the queue.
  uint32_t filler = 0;
  while (link->QueueStats().frames < 200) ASSERT_TRUE(link->Send(Frame(9, filler++), nullptr));
  constexpr uint32_t kStates = 5000;
  for (uint32_t i = 0; i < kStates; ++i) {
    for (uint8_t unit : {1, 2, 3}) ASSERT_TRUE(link->Send(Frame(unit, i), nullptr, unit));
  }
  const SendQueueStats stalled = link->QueueStats();
  EXPECT_EQ(stalled.dropped_total, 0u);
  EXPECT_LE(stalled.frames, 200u + 3 * FrameTraits::kPerKey);
  EXPECT_EQ(out.Text(), "");

  std::map<uint8_t, std::vector<uint32_t>> got;
  while (got[1].empty() || got[1].back() != kStates - 1 || got[2].empty() ||
         got[2].back() != kStates - 1 || got[3].empty() || got[3].back() != kStates - 1) {
    auto f = testing::ReadExactly(peer.get(), kFrameSize);
    ASSERT_TRUE(f) << f.error().message();
    const uint8_t tag = (*f)[0];
    const uint32_t seq =
        uint32_t{(*f)[1]} << 24 | uint32_t{(*f)[2]} << 16 | uint32_t{(*f)[3]} << 8 | (*f)[4];
    ASSERT_EQ(*f, Frame(tag, seq)) << "bytes of two frames mixed";
    if (tag != 9) got[tag].push_back(seq);
  }
  for (uint8_t unit : {1, 2, 3}) {
    EXPECT_TRUE(std::is_sorted(got[unit].begin(), got[unit].end())) << int(unit);
    EXPECT_LT(got[unit].size(), kStates) << "states were skipped";
  }
  ASSERT_TRUE(out.WaitFor("send queue full:"));
  EXPECT_EQ(out.Text(),
            "send queue full: 0 frames dropped while the STC was not reading, 3 units had states "
            "skipped and each got its latest\n");
}

// Each frame's failure reaches its own report, or Send's result once the
// link is known broken; never both, never twice.
TEST(SendQueueTest, EveryFailureIsReportedOnceForItsFrame) {
  OutputCapture out;
  auto [link, peer] = Connect({.out = out.out()});
  Failures failures;
  auto report = failures.Report();
  peer.Reset();

  size_t refused = 0;
  constexpr uint32_t kFrames = 200;
  for (uint32_t i = 0; i < kFrames; ++i) {
    if (!link->Send(Frame(1, i), report)) ++refused;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return link->QueueStats().frames == 0; }));
  // The first frames may still be taken by the kernel before the reset.
  const size_t reported = failures.count() + refused;
  EXPECT_GT(failures.count(), 0u) << "the writer saw no failure";
  EXPECT_GT(refused, 0u) << "Send never learnt that the link is broken";
  EXPECT_LE(reported, kFrames);
  EXPECT_GE(reported, kFrames - 5);
  for (const auto& e : failures.errors) {
    EXPECT_NE(e.find("write tcp 127.0.0.1:"), std::string::npos) << e;
  }
  EXPECT_EQ(out.Text(), "");
}

TEST(SendQueueTest, CloseWakesAWriterBlockedOnThePeer) {
  OutputCapture out;
  auto [link, peer] = Connect({.out = out.out()});
  Failures failures;
  auto report = failures.Report();
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(link->Send(Frame(1, i), report));
  ASSERT_TRUE(testing::WaitUntil([&] { return link->QueueStats().frames > 0; }));
  link->Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return link->QueueStats().frames == 0; }));
  ASSERT_GT(failures.count(), 0u);
  EXPECT_NE(failures.errors.front().find("use of closed network connection"), std::string::npos)
      << failures.errors.front();
  auto later = link->Send(Frame(1, 0), report);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message().find("use of closed network connection"), std::string::npos);
}

// Destroying a link whose writer is blocked on a silent peer returns.
TEST(SendQueueTest, DestroyingTheLinkEndsItsWriter) {
  OutputCapture out;
  auto [link, peer] = Connect({.out = out.out()});
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(link->Send(Frame(1, i), nullptr));
  std::atomic<bool> gone{false};
  std::thread destroyer([&, l = std::move(link)]() mutable {
    l.reset();
    gone = true;
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return gone.load(); }, 10s));
  destroyer.join();
}

}  // namespace
}  // namespace netx
