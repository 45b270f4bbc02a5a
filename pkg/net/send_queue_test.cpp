// The link's send queue: a peer that stops reading never holds a sender,
// what fits goes out whole and in order, a stall folds a key's frames into
// its latest, what does not fit is told once per stall, and every failure
// reaches the frame's own report exactly once.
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

// The losses a link told, one entry per stall.
struct Told {
  std::mutex mu;
  std::vector<queue::Losses> stalls;
  LinkSettings Settings(LinkSettings settings = {}) {
    settings.on_losses = [this](const queue::Losses& losses) {
      std::lock_guard lock(mu);
      stalls.push_back(losses);
    };
    return settings;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return stalls.size();
  }
  queue::Losses at(size_t i) {
    std::lock_guard lock(mu);
    return stalls.at(i);
  }
};

uint32_t SeqOf(const std::vector<uint8_t>& f) {
  return uint32_t{f[1]} << 24 | uint32_t{f[2]} << 16 | uint32_t{f[3]} << 8 | f[4];
}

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
  Told told;
  auto [link, peer] = Connect(told.Settings({.send_queue_bytes = 64 * 1024}));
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
  EXPECT_EQ(told.count(), 0u) << "nothing is told while the stall lasts";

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
  ASSERT_TRUE(testing::WaitUntil([&] { return told.count() == 1; }));
  const queue::Losses first = told.at(0);
  EXPECT_TRUE(first.full);
  EXPECT_EQ(first.dropped, stalled.dropped_total);
  EXPECT_EQ(first.dropped_keys, 0u) << "frames without a key stand for no unit";
  EXPECT_EQ(first.superseded, 0u);
  EXPECT_EQ(link->QueueStats().frames, 0u);
  EXPECT_EQ(failures.count(), 0u);

  // A later stall is a new count on a line of its own.
  for (uint32_t i = 0; i < kEach; ++i) ASSERT_TRUE(link->Send(Frame(1, kEach + i), report));
  const size_t second = link->QueueStats().dropped_total - stalled.dropped_total;
  ASSERT_GT(second, 0u);
  Drain(peer.get(), *link);
  ASSERT_TRUE(testing::WaitUntil([&] { return told.count() == 2; }));
  EXPECT_EQ(told.at(1).dropped, second);
}

// Keyed frames (a unit's state) while the peer does not read: once the
// queue is full a key's newer frame replaces its waiting ones, so the queue
// holds one frame per key, and the peer gets each key's frames in order,
// always its last.
TEST(SendQueueTest, AFullQueueFoldsEachKeysFramesIntoItsLatest) {
  Told told;
  auto [link, peer] = Connect(told.Settings({.send_queue_bytes = 64 * 1024}));
  // Fill the socket buffers first, so that what follows waits in the queue.
  uint32_t filler = 0;
  while (link->QueueStats().frames < 200) ASSERT_TRUE(link->Send(Frame(9, filler++), nullptr));
  constexpr uint32_t kStates = 5000;
  for (uint32_t i = 0; i < kStates; ++i) {
    for (uint8_t unit : {1, 2, 3}) ASSERT_TRUE(link->Send(Frame(unit, i), nullptr, unit));
  }
  const SendQueueStats stalled = link->QueueStats();
  EXPECT_EQ(stalled.dropped_total, 0u);
  EXPECT_LE(stalled.frames, 200u + 3);
  EXPECT_EQ(told.count(), 0u);

  std::map<uint8_t, std::vector<uint32_t>> got;
  while (got[1].empty() || got[1].back() != kStates - 1 || got[2].empty() ||
         got[2].back() != kStates - 1 || got[3].empty() || got[3].back() != kStates - 1) {
    auto f = testing::ReadExactly(peer.get(), kFrameSize);
    ASSERT_TRUE(f) << f.error().message();
    const uint8_t tag = (*f)[0];
    ASSERT_EQ(*f, Frame(tag, SeqOf(*f))) << "bytes of two frames mixed";
    if (tag != 9) got[tag].push_back(SeqOf(*f));
  }
  for (uint8_t unit : {1, 2, 3}) {
    EXPECT_TRUE(std::is_sorted(got[unit].begin(), got[unit].end())) << int(unit);
    EXPECT_LT(got[unit].size(), kStates) << "states were skipped";
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return told.count() == 1; }));
  const queue::Losses losses = told.at(0);
  EXPECT_TRUE(losses.full);
  EXPECT_EQ(losses.dropped, 0u);
  EXPECT_EQ(losses.keys, 3u);
  size_t sent = 0;
  for (uint8_t unit : {1, 2, 3}) sent += got[unit].size();
  EXPECT_EQ(losses.superseded + sent, 3 * kStates) << "each frame either sent or skipped";
}

// More keys than the queue holds while the peer does not read: the keys
// that have a frame waiting keep their latest, and only the frames of keys
// with none waiting are dropped, once every waiting frame is its key's only
// one; the drop is told with the keys that lost a state.
TEST(SendQueueTest, MoreKeysThanFitDropOnlyTheKeysWithNothingWaiting) {
  Told told;
  constexpr size_t kFits = 8;
  // A socket pair: its buffers stay as small as set while nobody reads, so
  // the writer stays blocked.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd peer(fds[1]);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto link = std::make_shared<Link>(
      Fd(fds[0]),
      told.Settings({.send_queue_bytes = kFits * (kFrameSize + FrameTraits::kFrameOverhead),
                     .max_wait = 10ms}));
  // Frames of key 100 fill the socket buffers; under pressure they fold
  // into one waiting frame.
  uint32_t filler = 0;
  do {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(link->Send(Frame(100, filler++), nullptr, 100));
    std::this_thread::sleep_for(20ms);
  } while (link->QueueStats().frames == 0);
  ASSERT_TRUE(link->Send(Frame(100, filler), nullptr, 100));
  ASSERT_EQ(link->QueueStats().frames, 1u);
  constexpr uint8_t kUnits = 12;
  for (uint32_t state = 0; state < 3; ++state) {
    for (uint8_t unit = 1; unit <= kUnits; ++unit) {
      ASSERT_TRUE(link->Send(Frame(unit, state), nullptr, unit));
    }
  }
  const size_t lost = kUnits - (kFits - 1);  // units 8 to 12
  EXPECT_EQ(link->QueueStats().dropped_total, 3 * lost);

  std::map<uint8_t, std::vector<uint32_t>> got;
  size_t keyed = 0;
  while (keyed < kFits - 1) {
    auto f = testing::ReadExactly(peer.get(), kFrameSize);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(*f, Frame((*f)[0], SeqOf(*f))) << "bytes of two frames mixed";
    if ((*f)[0] == 100) continue;
    got[(*f)[0]].push_back(SeqOf(*f));
    ++keyed;
  }
  for (uint8_t unit = 1; unit < kFits; ++unit) {
    EXPECT_EQ(got[unit], std::vector<uint32_t>{2}) << "unit " << int(unit) << " keeps its latest";
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return told.count() == 1; }));
  const queue::Losses losses = told.at(0);
  EXPECT_TRUE(losses.full);
  EXPECT_EQ(losses.dropped, 3 * lost);
  EXPECT_EQ(losses.dropped_keys, lost);
}

// A peer that reads late, with the queue far from full: the frames that
// waited longer than max_wait fold, while what the writer keeps up with goes
// out frame by frame.
TEST(SendQueueTest, FramesFoldOnlyOnceTheOldestWaitedTooLong) {
  Told told;
  auto [link, peer] = Connect(told.Settings({.max_wait = std::chrono::milliseconds(100)}));
  // While the peer reads, a burst of keyed frames all goes out.
  constexpr uint32_t kBurst = 50;
  for (uint32_t i = 0; i < kBurst; ++i) ASSERT_TRUE(link->Send(Frame(1, i), nullptr, 1));
  for (uint32_t i = 0; i < kBurst; ++i) {
    auto f = testing::ReadExactly(peer.get(), kFrameSize);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(*f, Frame(1, i)) << "frame " << i;
  }
  EXPECT_EQ(told.count(), 0u);

  // The peer stops reading: fill the socket buffers, then let a few frames
  // of a key wait past max_wait.
  uint32_t filler = 0;
  do {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(link->Send(Frame(9, filler++), nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (link->QueueStats().frames == 0);
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(link->Send(Frame(2, i), nullptr, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(link->Send(Frame(2, 5), nullptr, 2));
  std::vector<uint32_t> got;
  while (got.empty() || got.back() != 5) {
    auto f = testing::ReadExactly(peer.get(), kFrameSize);
    ASSERT_TRUE(f) << f.error().message();
    if ((*f)[0] == 2) got.push_back(SeqOf(*f));
  }
  EXPECT_EQ(got, std::vector<uint32_t>{5}) << "the waiting ones folded into the latest";
  ASSERT_TRUE(testing::WaitUntil([&] { return told.count() == 1; }));
  EXPECT_FALSE(told.at(0).full);
  EXPECT_EQ(told.at(0).superseded, 5u);
  EXPECT_EQ(told.at(0).keys, 1u);
}

// Each frame's failure reaches its own report, or Send's result once the
// link is known broken; never both, never twice.
TEST(SendQueueTest, EveryFailureIsReportedOnceForItsFrame) {
  Told told;
  auto [link, peer] = Connect(told.Settings());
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
  EXPECT_EQ(told.count(), 0u);
}

TEST(SendQueueTest, CloseWakesAWriterBlockedOnThePeer) {
  auto [link, peer] = Connect({});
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
  auto [link, peer] = Connect({});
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
