#include "gateway/stclink/gateway_link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/stc/frame.h"
#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace gateway::stclink {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using netx::testing::Hex;
using Clock = std::chrono::steady_clock;

class CountingHandlers : public stclink::CommandHandlers {
 public:
  errors::Status StationAnn(stclink::ReceiveBuffer) override {
    ++stations;
    return {};
  }
  void SpecialAnn(stclink::ReceiveBuffer) override {}
  void EmgMsg(stclink::ReceiveBuffer) override {}
  void AnnStop(std::array<uint8_t, 4>) override {}
  void DcsAnn(stclink::ReceiveBuffer) override {}
  void SelfCheck(stclink::ReceiveBuffer) override {}
  void AlarmHandle(stclink::AlarmBuffer) override {}
  void AlarmResetAll() override {}
  std::atomic<int> stations{0};
};

// The test plays the STC: it listens, and the gateway side connects.
class GatewayLinkTest : public ::testing::Test {
 protected:
  void Connect() {
    link_ = CreateConnection("127.0.0.1", listener_.port(), settings_);
    auto peer = listener_.Accept();
    ASSERT_TRUE(peer);
    stc_ = std::move(*peer);
  }
  void Start() { StartStcConnection(link_, handlers_, state_, settings_); }

  std::vector<uint8_t> Beat() {
    auto frame = netx::testing::ReadExactly(stc_.get(), 14);
    EXPECT_TRUE(frame) << frame.error().message();
    return frame.value_or(std::vector<uint8_t>{});
  }

  netx::testing::LoopbackListener listener_;
  netx::testing::OutputCapture capture_;
  // Static: the link's detached tasks may still bump it after the test.
  static inline health::DaemonState state_;
  GatewayLinkSettings settings_{.out = capture_.out(), .err = capture_.out()};
  std::shared_ptr<CountingHandlers> handlers_ = std::make_shared<CountingHandlers>();
  std::shared_ptr<netx::Link> link_;
  netx::Fd stc_;
};

TEST_F(GatewayLinkTest, HeartbeatEveryTwoSecondsWithExactBytes) {
  Connect();
  auto start = Clock::now();
  Start();
  auto first = Beat();
  auto t1 = Clock::now() - start;
  auto second = Beat();
  auto t2 = Clock::now() - start;
  EXPECT_EQ(Hex(first), "7F 8E 9D 02 01 21 00 04 01 00 00 00 27 FE");
  EXPECT_EQ(Hex(second), "7F 8E 9D 02 01 21 00 04 02 00 00 00 24 FE");
  EXPECT_GE(t1, 2s);
  EXPECT_LT(t1, 3500ms);
  EXPECT_GE(t2, 4s);
  EXPECT_LT(t2, 5500ms);
}

TEST_F(GatewayLinkTest, CounterWrapsAndTheCheckByteFollowsIt) {
  settings_.heartbeat_period = 20ms;
  settings_.heartbeat_counter = 253;
  Connect();
  Start();
  EXPECT_EQ(Hex(Beat()), "7F 8E 9D 02 01 21 00 04 FE 00 00 00 D8 FE");
  EXPECT_EQ(Hex(Beat()), "7F 8E 9D 02 01 21 00 04 FF 00 00 00 D9 FE");
  EXPECT_EQ(Hex(Beat()), "7F 8E 9D 02 01 21 00 04 00 00 00 00 26 FE");
  EXPECT_EQ(Hex(Beat()), "7F 8E 9D 02 01 21 00 04 01 00 00 00 27 FE");
}

TEST_F(GatewayLinkTest, ConnectedFromAnyAddressWithReuseAddr) {
  Connect();
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(getsockopt(link_->fd(), SOL_SOCKET, SO_REUSEADDR, &on, &size), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(netx::PeerAddress(link_->fd()), "127.0.0.1:" + std::to_string(listener_.port()));
}

// A pair's node: from its address and the one fixed port, the first beat
// as the link opens, and no TIME-WAIT left to hold the port for the next
// dial (the link ends with a reset).
TEST_F(GatewayLinkTest, PairNodeDialsFromItsAddressAndFixedPortAndBeatsAtOnce) {
  settings_.source_address = "127.0.0.2";
  Connect();
  EXPECT_EQ(netx::PeerAddress(stc_.get()), "127.0.0.2:" + std::to_string(kPairSourcePort));
  unsigned int unacked = 0;
  socklen_t unacked_size = sizeof unacked;
  ASSERT_EQ(getsockopt(link_->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, &unacked_size), 0);
  EXPECT_EQ(unacked, kPairUnackedMs);
  auto start = Clock::now();
  Start();
  EXPECT_EQ(Hex(Beat()), "7F 8E 9D 02 01 21 00 04 01 00 00 00 27 FE");
  EXPECT_LT(Clock::now() - start, 1s);

  link_->Close();
  // The link's tasks let go of it once they see it closed (the heartbeat at
  // its next beat); only then is its writer thread joined.
  ASSERT_TRUE(netx::testing::WaitUntil([&] { return link_.use_count() == 1; }));
  link_.reset();
  stc_.Reset();
  auto again = DialStc("127.0.0.1", listener_.port(), settings_);
  ASSERT_TRUE(again) << again.error().message();
  auto accepted = listener_.Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(netx::PeerAddress(accepted->get()), "127.0.0.2:" + std::to_string(kPairSourcePort));
}

TEST_F(GatewayLinkTest, CommandsReachTheHandlers) {
  Connect();
  Start();
  const std::string station = "\x7F\x8E\x9D\x01\x02\x02\x00\x04\x00\x00\x00\x04\x00\xFE"s;
  ASSERT_EQ(::send(stc_.get(), station.data(), 14, 0), 14);
  ASSERT_TRUE(netx::testing::WaitUntil([&] { return handlers_->stations == 1; }));
  EXPECT_TRUE(capture_.WaitFor("Received from server: " + station + "\n"));
}

// The STC goes away: the reader ends with its EOF line, the heartbeat at the
// next write that fails, and everything else (this test) goes on.
TEST_F(GatewayLinkTest, PeerCloseEndsReaderAndHeartbeat) {
  settings_.heartbeat_period = 50ms;
  Connect();
  Start();
  Beat();
  stc_.Reset();
  ASSERT_TRUE(capture_.WaitFor("Error reading from server: EOF\n"));
  ASSERT_TRUE(capture_.WaitFor("send heartbeat err: "));
  std::this_thread::sleep_for(200ms);  // were either task still running, it would print again
  EXPECT_EQ(netx::testing::Count(capture_.Text(), "Error reading from server:"), 1);
  EXPECT_EQ(netx::testing::Count(capture_.Text(), "send heartbeat err: write tcp "), 1)
      << capture_.Text();
  // The link itself stays open; later writers fail on their own.
  EXPECT_FALSE(link_->Write(std::string_view("x")));
}

TEST(GatewayConnectTest, FailurePrintsBothLinesAndExitsWithStatus1) {
  netx::testing::ClosedPort closed;
  auto result = netx::testing::RunInChild([&] {
    CreateConnection("127.0.0.1", closed.port());
    std::printf("returned\n");
  });
  EXPECT_EQ(result.exit_code, 1);
  const std::string error = "dial tcp 0.0.0.0:0->127.0.0.1:" + std::to_string(closed.port()) +
                            ": connect: Connection refused";
  EXPECT_EQ(result.out, "Error conn server: " + error + "\n");
  // "YYYY/MM/DD HH:MM:SS <error>\n" in local time.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  ASSERT_EQ(std::sscanf(result.err.c_str(), "%4d/%2d/%2d %2d:%2d:%2d %n", &year, &month, &day,
                        &hour, &minute, &second, &used),
            6)
      << result.err;
  EXPECT_EQ(used, 20) << result.err;
  EXPECT_EQ(result.err.substr(static_cast<size_t>(used)), error + "\n");
  // Read back as local time, the stamp is now, give or take a minute.
  std::tm stamp{};
  stamp.tm_year = year - 1900;
  stamp.tm_mon = month - 1;
  stamp.tm_mday = day;
  stamp.tm_hour = hour;
  stamp.tm_min = minute;
  stamp.tm_sec = second;
  stamp.tm_isdst = -1;
  EXPECT_LT(std::abs(std::difftime(std::mktime(&stamp), std::time(nullptr))), 60.0) << result.err;
}

// Frames of two writers on one link: heartbeats at a high rate and status
// frames at full speed. Every frame must arrive whole and decode.
TEST_F(GatewayLinkTest, StatusFramesAndHeartbeatsNeverMix) {
  settings_.heartbeat_period = 1ms;
  Connect();
  Start();
  int status = 0, beats = 0;
  uint8_t last_counter = 0;
  auto read_one = [&] {
    auto frame = netx::testing::ReadExactly(stc_.get(), 14);
    ASSERT_TRUE(frame);
    auto decoded = stc::Decode(*frame);
    ASSERT_TRUE(decoded) << Hex(*frame);
    if (decoded->MessageID == 0x26) {
      ++status;
    } else {
      ASSERT_EQ(decoded->MessageID, 0x21);
      ASSERT_EQ(decoded->Data[0], static_cast<uint8_t>(last_counter + 1));
      last_counter = decoded->Data[0];
      ++beats;
    }
  };
  // The heartbeat is under way before the flood starts, so that on a busy
  // machine the flood cannot be over before the first beat.
  while (beats == 0 && !HasFatalFailure()) read_one();
  constexpr int kStatusFrames = 5000;
  std::thread reporter([link = link_] {
    for (int i = 0; i < kStatusFrames; ++i) {
      stc::Protocol p = stc::NewProtocol();
      p.MessageID = 0x26;
      p.DataLength = 4;
      p.Data = {'0', static_cast<uint8_t>('0' + i % 10), static_cast<uint8_t>(i % 5), 0};
      ASSERT_TRUE(link->Write(p.Encode()));
    }
  });
  while ((status < kStatusFrames || beats < 2) && !HasFatalFailure()) read_one();
  reporter.join();
  EXPECT_EQ(status, kStatusFrames);
}

// A write that blocks for many periods (here a large frame the STC does not
// take in) holds the heartbeat back; once it is through, at most one overdue
// beat follows at once, then the beats keep their period. Counters stay
// consecutive: dropped ticks are not beats.
TEST_F(GatewayLinkTest, BeatsDueDuringASlowWriteAreDroppedNotCaughtUp) {
  settings_.heartbeat_period = 200ms;
  Connect();
  // Far more than the send buffer and the STC side's receive window (which
  // does not grow while nothing reads it) hold together.
  constexpr size_t kFlood = 32 << 20;
  std::thread flood([link = link_] { ASSERT_TRUE(link->Write(std::vector<uint8_t>(kFlood, 0))); });
  ASSERT_TRUE(netx::testing::WaitUntil([&] {
    pollfd p{stc_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;  // the large write is on its way
  }));
  Start();
  std::this_thread::sleep_for(4s);  // the STC is slow: about 20 ticks fall due

  size_t zeros = 0;
  std::vector<uint8_t> pending;
  std::vector<Clock::time_point> arrivals;
  Clock::time_point flood_end{};
  while (arrivals.size() < 8) {
    uint8_t buf[65536];
    pollfd p{stc_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ssize_t n = ::recv(stc_.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    auto now = Clock::now();
    size_t at = 0;
    if (zeros < kFlood) {
      // One comparison per read keeps the reader ahead of the beats even
      // in a slow (sanitizer) build: the timestamps below are read times.
      static const std::vector<uint8_t> kZeros(sizeof buf, 0);
      size_t take = std::min(static_cast<size_t>(n), kFlood - zeros);
      ASSERT_EQ(std::memcmp(buf, kZeros.data(), take), 0) << "a heartbeat inside the large write";
      zeros += take;
      at = take;
      if (zeros == kFlood) flood_end = now;
    }
    for (ssize_t i = static_cast<ssize_t>(at); i < n; ++i) {
      pending.push_back(buf[i]);
      if (pending.size() == 14) {
        ASSERT_EQ(pending[8], arrivals.size() + 1) << "counter of beat " << arrivals.size() + 1;
        arrivals.push_back(now);
        pending.clear();
      }
    }
  }
  flood.join();
  int bunched = 0;
  for (auto t : arrivals) bunched += t - flood_end < 200ms;
  // Caught-up beats would arrive here together, about 20 of them.
  EXPECT_LE(bunched, 5);
}

}  // namespace
}  // namespace gateway::stclink
