#include "bridgewatch/console/console_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace bridgewatch::console {
namespace {

using namespace std::chrono_literals;
using netx::testing::Hex;
using Clock = std::chrono::steady_clock;

// Both lines show the same frame: 7F8E9D is 127 142 157, then source 01, destination 02, message
// 03, the length 0004 with its high byte first, four data bytes, checksum 00 and FE, which is 254.
const char kSelfTest[] =
    "Encoded: 7F8E9D01020300040102030400FE\n"
    "Decoded: &{StartBytes:[127 142 157] SourceID:1 DestinationID:2 MessageID:3 DataLength:4 "
    "Data:[1 2 3 4] Checksum:0 EndByte:254}\n";

const char kHeartbeat[] = "7F 8E 9D 02 01 01 00 04 01 00 00 00 07 FE";

// A port that was free a moment ago on every local address.
uint16_t FreePort() {
  // The listening socket closes on return, which frees the port for the console to bind.
  auto fd = netx::ListenTcp("0.0.0.0", 0);
  return fd ? netx::LocalPort(fd->get()) : 0;
}

// The test plays the local STC peer; ConnectStc runs on a thread of its own
// with a pipe as its standard input.
class ConsoleLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    input_read_.Reset(fds[0]);
    input_.Reset(fds[1]);
    // Only the descriptor number is lent; input_read_ keeps ownership and must stay open while the
    // console runs.
    settings_.input_fd = input_read_.get();
  }
  void TearDown() override {
    // The write end has to close before the wait: a console still reading the pipe returns only at
    // the end of its input.
    input_.Reset();
    if (console_.valid()) console_.wait();
  }

  void Start() {
    console_ = std::async(std::launch::async, [this] {
      ConnectStc("127.0.0.1", std::to_string(listener_.port()), state_, settings_);
    });
    auto peer = listener_.Accept();
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
  }

  void Type(const std::string& text) {
    // The join makes Type return only when the whole text is in the pipe or a write has failed, so
    // successive calls keep their order.
    std::thread([fd = input_.get(), text] {
      for (size_t at = 0; at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    }).join();
  }

  bool ConsoleEnds() { return console_.wait_for(10s) == std::future_status::ready; }

  netx::testing::LoopbackListener listener_;
  netx::testing::OutputCapture capture_;
  // The link's heartbeat and reader tasks are detached and report to it
  // after the test has ended.
  static inline health::DaemonState state_;
  // The one-hour period keeps heartbeats out of the received bytes, so tests can compare the whole
  // stream. capture_ must be declared earlier because this initializer uses it.
  ConsoleLinkSettings settings_{.local_port = 0, .heartbeat_period = 1h, .out = capture_.out()};
  netx::Fd input_read_, input_;
  std::future<void> console_;
  netx::Fd peer_;
};

TEST_F(ConsoleLinkTest, ForwardsLinesUntilInputEndsThenCloses) {
  settings_.local_port = FreePort();
  Start();
  EXPECT_EQ(netx::PeerAddress(peer_.get()), "127.0.0.1:" + std::to_string(settings_.local_port));
  Type("hello\r\n\nsecond\n");
  // Without a line feed this stays in the reader's buffer until the pipe closes on the next line;
  // only then is it sent.
  Type("last");
  input_.Reset();
  ASSERT_TRUE(ConsoleEnds());
  auto received = netx::testing::ReadToEnd(peer_.get());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "hello\n\nsecond\nlast\n");
  // Closing the link ends the reader.
  ASSERT_TRUE(capture_.WaitFor("Error reading from server: "));
  // rfind at position 0 is a prefix test: the self-test lines come before all other output.
  EXPECT_EQ(capture_.Text().rfind(kSelfTest, 0), 0u) << capture_.Text();
}

TEST_F(ConsoleLinkTest, PrintsWhatArrivesRaw) {
  Start();
  // The length is explicit because the text holds a NUL: 3 + 1 + 5 + 1 + 1 = 11 bytes.
  const std::string sent("any\0bytes\xFF\n", 11);
  ASSERT_EQ(::send(peer_.get(), sent.data(), sent.size(), 0), 11);
  ASSERT_TRUE(capture_.WaitFor("Received from server: " + sent + "\n"));
}

TEST_F(ConsoleLinkTest, AnOverlongLineEndsForwardingSilently) {
  Start();
  // 65536 bytes without a line feed fill the reader's buffer, one more than the longest line
  // allowed. Forwarding then ends as it does at the end of input, and "never" is not sent.
  Type("ok\n" + std::string(65536, 'a') + "\nnever\n");
  ASSERT_TRUE(ConsoleEnds());
  auto received = netx::testing::ReadToEnd(peer_.get());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "ok\n");
  EXPECT_EQ(capture_.Text().find("send msg err:"), std::string::npos);
}

TEST_F(ConsoleLinkTest, SameHeartbeatEveryPeriodFromOnePeriodOn) {
  settings_.heartbeat_period = 100ms;
  auto start = Clock::now();
  Start();
  for (int i = 1; i <= 3; ++i) {
    auto beat = netx::testing::ReadExactly(peer_.get(), 14);
    ASSERT_TRUE(beat);
    EXPECT_EQ(Hex(*beat), kHeartbeat);
    // Only a lower bound, so a slow machine cannot fail it: the clock starts before the
    // connection, and beat 3 may not come before 300 ms.
    EXPECT_GE(Clock::now() - start, i * 100ms);
  }
}

TEST_F(ConsoleLinkTest, InputAlreadyAtItsEndClosesAtOnce) {
  settings_.heartbeat_period = 300ms;
  netx::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  settings_.input_fd = null.get();
  auto start = Clock::now();
  Start();
  ASSERT_TRUE(ConsoleEnds());
  auto received = netx::testing::ReadToEnd(peer_.get(), 1s);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, "");
  ASSERT_TRUE(capture_.WaitFor("Error reading from server: "));
  ASSERT_TRUE(capture_.WaitFor("send heartbeat err: "));
  EXPECT_GE(Clock::now() - start, 300ms) << "the heartbeat fails at its first beat";
}

// The peer goes first: the reader ends at once, the forwarding at the first
// line it cannot write.
TEST_F(ConsoleLinkTest, PeerCloseEndsReaderAndForwarding) {
  Start();
  peer_.Reset();
  ASSERT_TRUE(capture_.WaitFor("Error reading from server: EOF\n"));
  // A write just after the peer's close can still succeed locally, and only a later one reports
  // the error, hence the retries. Typing after the forwarding has ended does no harm, as the
  // fixture still holds the pipe's read end.
  for (int i = 0; i < 100 && capture_.Text().find("send msg err: ") == std::string::npos; ++i) {
    Type("line\n");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(capture_.WaitFor("send msg err: write tcp "));
  EXPECT_TRUE(ConsoleEnds());
}

TEST(ConsoleConnectTest, FailurePrintsSelfTestThenConnectErrAndExitsWithStatus1) {
  netx::testing::ClosedPort closed;
  static health::DaemonState state;  // outlives the link's detached tasks
  auto result = netx::testing::RunInChild(
      [&] { ConnectStc("127.0.0.1", std::to_string(closed.port()), state, {.local_port = 0}); });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, std::string(kSelfTest) + "Connect err: dial tcp 0.0.0.0:0->127.0.0.1:" +
                            std::to_string(closed.port()) + ": connect: Connection refused\n");
}

// TCP connections in TIME-WAIT (state 06 of /proc/net/tcp) from local port
// `port`.
bool TimeWaitFrom(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state;
    row >> slot >> local >> remote >> state;
    if (local.ends_with(local_port) && state == "06") return true;
  }
  return false;
}

// The link closes from this side first (its input ends at once), so the
// local port stays in TIME-WAIT; the next run binds it again at once.
TEST(ConsoleConnectTest, LocalPortInTimeWaitIsBoundAgainAtOnce) {
  netx::testing::LoopbackListener listener;
  const uint16_t local = FreePort();
  const std::string port = std::to_string(listener.port());
  netx::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  netx::testing::OutputCapture capture;
  // The link's heartbeat task outlives the test and reports to it.
  static health::DaemonState state;
  ConnectStc("127.0.0.1", port, state,
             {.local_port = local, .input_fd = null.get(), .out = capture.out()});
  auto first = listener.Accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(netx::testing::ReadToEnd(first->get()));
  first->Reset();
  ASSERT_TRUE(netx::testing::WaitUntil([&] { return TimeWaitFrom(local); }, 5s))
      << "the first link left no TIME-WAIT";

  // In this process, not a child: the first link's tasks still run, and a
  // fork beside running threads is what the thread sanitizer refuses. A
  // failed bind would end the process with "Connect err:", failing the test.
  ConnectStc("127.0.0.1", port, state,
             {.local_port = local, .input_fd = null.get(), .out = capture.out()});
  auto second = listener.Accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(netx::PeerAddress(second->get()), "127.0.0.1:" + std::to_string(local));
}

// Reuse covers connections that are closing, never a port some program
// listens on.
TEST(ConsoleConnectTest, LocalPortHeldByAListenerFailsWithConnectErr) {
  netx::testing::LoopbackListener listener;
  auto holder = netx::ListenTcp("0.0.0.0", 0);
  ASSERT_TRUE(holder);
  const uint16_t local = netx::LocalPort(holder->get());
  health::DaemonState state;
  auto result = netx::testing::RunInChild([&] {
    ConnectStc("127.0.0.1", std::to_string(listener.port()), state, {.local_port = local});
  });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("Connect err: dial tcp 0.0.0.0:" + std::to_string(local) +
                            "->127.0.0.1:" + std::to_string(listener.port()) +
                            ": bind: Address already in use\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace bridgewatch::console
