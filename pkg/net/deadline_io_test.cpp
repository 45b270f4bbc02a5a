/*
 * Runs the deadline-bound sends, waits and dials against real loopback sockets. Most tests build a
 * connected pair first, then drive one end while the other reads, stalls or closes. Failures are
 * checked by message text as well as by status, since callers see those words.
 */
#include "pkg/net/deadline_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace netx {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Pair {
  Fd ours;
  Fd theirs;
};

// The kernel completes the handshake for a listening socket, so one thread can dial first and
// accept afterwards.
Pair Connected(testing::LoopbackListener& listener) {
  Wakeup never;
  auto ours =
      DialTcpWithin("127.0.0.1", std::to_string(listener.port()), milliseconds(2000), never);
  EXPECT_TRUE(ours) << ours.error().message();
  auto theirs = listener.Accept();
  EXPECT_TRUE(theirs);
  if (!ours || !theirs) return {};  // the test goes on to fail on the closed ends
  return {std::move(*ours), std::move(*theirs)};
}

TEST(SendAllTest, PartsArriveWholeAndInOrder) {
  testing::LoopbackListener listener;
  Pair p = Connected(listener);
  // The differing last byte makes a lost or misplaced end show up in the comparison.
  std::string big(3 << 20, 'x');  // more than the socket buffers: partial sends
  big.back() = 'z';
  std::string head = "Action:Ping\r\n", tail = "\r\n";
  iovec parts[] = {
      {head.data(), head.size()}, {big.data(), big.size()}, {tail.data(), tail.size()}};
  // Must read while the send runs; otherwise the buffers fill and SendAll waits until its
  // deadline. SendAll alters the iovec entries but not the strings, so the reader can still
  // compare against them.
  std::thread reader([&] {
    auto got = testing::ReadExactly(p.theirs.get(), head.size() + big.size() + tail.size());
    ASSERT_TRUE(got);
    std::string text(got->begin(), got->end());
    EXPECT_EQ(text, head + big + tail);
  });
  EXPECT_TRUE(SendAll(p.ours.get(), parts, Clock::now() + std::chrono::seconds(20)));
  reader.join();
}

// A peer that stops reading, or one that has gone: the write ends on time,
// with a reason, and without SIGPIPE.
TEST(SendAllTest, StalledOrClosedPeerEndsTheWrite) {
  struct Case {
    const char* name;
    bool close_peer;
    std::string error;
  };
  const Case cases[] = {
      {"stalled", false, "write: i/o timeout"},
      {"closed", true, "write: Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackListener listener;
    Pair p = Connected(listener);
    if (c.close_peer) {
      p.theirs.Reset();
      // Lets the close reach our end before the first send. A reset that arrives after a seen
      // close is reported as a broken pipe, not as a connection reset.
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::string chunk(1 << 20, 'y');
    auto started = Clock::now();
    errors::Status sent;
    // One chunk may vanish into the socket buffers and succeed, so 1 MiB chunks go out until one
    // fails, 256 MiB at most. Each call gets its own 200 ms.
    for (int i = 0; i < 256 && sent; ++i) {
      sent = SendAll(p.ours.get(), chunk, Clock::now() + milliseconds(200));
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(WaitReadableTest, ReadyTimeOutAndStop) {
  testing::LoopbackListener listener;
  Pair p = Connected(listener);
  Wakeup stop;
  auto quiet = WaitReadable(p.ours.get(), Clock::now() + milliseconds(50), &stop);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "i/o timeout");

  ASSERT_EQ(::send(p.theirs.get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(WaitReadable(p.ours.get(), Clock::now() + std::chrono::seconds(10), &stop));

  char c;
  // Takes the byte so the socket is quiet again and only the signal can end the next wait, which
  // has no time limit.
  ASSERT_EQ(::recv(p.ours.get(), &c, 1, 0), 1);
  stop.Signal();
  auto stopped = WaitReadable(p.ours.get(), Deadline::max(), &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stopped");
}

TEST(DialTcpWithinTest, FailuresNameTheTarget) {
  testing::ClosedPort closed;
  Wakeup stop;
  const std::string port = std::to_string(closed.port());
  auto refused = DialTcpWithin("127.0.0.1", port, milliseconds(2000), stop);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + port + ": Connection refused");

  // The reason after the prefix depends on the system's resolver, so only the start is compared:
  // rfind with position 0 matches nowhere else.
  auto bad_port = DialTcpWithin("127.0.0.1", "no-such-port", milliseconds(2000), stop);
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().message().rfind("dial tcp 127.0.0.1:no-such-port: ", 0), 0u);
}

}  // namespace
}  // namespace netx
