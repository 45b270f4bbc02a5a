// The heartbeat through the send queue and the redialling session, against
// a test that plays the STC on loopback.
#include "gateway/stclink/stc_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "gateway/stclink/command_reader.h"
#include "pkg/log/memory_writer.h"
#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace gateway::stclink {
namespace {

using namespace std::chrono_literals;
using netx::testing::Hex;
using netx::testing::LoopbackListener;
using netx::testing::OutputCapture;

constexpr auto kPeriod = 50ms;

// The frame spelled out byte by byte, independent of the encoder. The check byte follows the
// counter: for 251 (0xFB) it is 0x26 ^ 0xFB = 0xDD.
std::vector<uint8_t> BeatFrame(uint8_t counter) {
  return {0x7F,
          0x8E,
          0x9D,
          0x02,
          0x01,
          0x21,
          0x00,
          0x04,
          counter,
          0,
          0,
          0,
          static_cast<uint8_t>(0x26 ^ counter),
          0xFE};
}

using Log = logging::MemoryLog;

std::shared_ptr<netx::Link> Dial(uint16_t port) {
  return std::make_shared<netx::Link>(netx::DialTcp("127.0.0.1", port).value());
}

// The counter of a heartbeat frame read from the STC side.
int ReadBeat(int fd) {
  auto frame = netx::testing::ReadExactly(fd, 14, 5s);
  // -1 cannot be mistaken for a counter, which is 0 to 255.
  if (!frame) return -1;
  // The expected frame is built from the counter that arrived, so this checks all other bytes
  // while the caller judges the counter.
  EXPECT_EQ(Hex(*frame), Hex(BeatFrame((*frame)[8])));
  return (*frame)[8];
}

TEST(QueuedHeartbeatTest, AStalledPeerHoldsNoBeatAndAClosedOneEndsItWithOneLine) {
  LoopbackListener listener;
  auto link = Dial(listener.port());
  netx::Fd stc = listener.Accept().value();
  OutputCapture out;
  HeartbeatParts parts{.period = 5ms, .frame = BeatFrame, .out = out.out()};
  // Close to the wrap at 256; the loop raises it before sending, so the first beat carries 251.
  uint8_t counter = 250;
  auto stop = std::make_shared<BeatStop>();
  std::atomic<bool> ended{false};
  std::thread beat([&] {
    QueuedHeartbeat(*link, parts, counter, stop);
    ended = true;
  });
  EXPECT_EQ(ReadBeat(stc.get()), 251);
  EXPECT_EQ(ReadBeat(stc.get()), 252);
  // The STC reads nothing for a while: the system's buffers take the beats,
  // and the heartbeat goes on.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ended);
  // Thirteen beats, 253 to 255 and then 0 to 9, with none missing although nobody was reading
  // while they were sent.
  for (int want = 253; want < 256 + 10; ++want) EXPECT_EQ(ReadBeat(stc.get()), want % 256);

  stc.Reset();
  // Nothing reads this link, so only a failing write can tell the loop that the peer has gone;
  // hence the polling.
  ASSERT_TRUE(netx::testing::WaitUntil([&] { return ended.load(); }));
  beat.join();
  ASSERT_TRUE(out.WaitFor("send heartbeat err: "));
  // Ten periods, time enough for a second line to appear if the failure were reported twice.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(netx::testing::Count(out.Text(), "send heartbeat err: "), 1) << out.Text();
}

class CountingHandlers : public stclink::CommandHandlers {
 public:
  errors::Status StationAnn(stclink::ReceiveBuffer) override { return {}; }
  void SpecialAnn(stclink::ReceiveBuffer) override {}
  void EmgMsg(stclink::ReceiveBuffer) override {}
  void AnnStop(std::array<uint8_t, 4>) override { ++stops; }
  void DcsAnn(stclink::ReceiveBuffer) override {}
  void SelfCheck(stclink::ReceiveBuffer) override {}
  void AlarmHandle(stclink::AlarmBuffer) override {}
  void AlarmResetAll() override {}
  std::atomic<int> stops{0};
};

// Two outages: each is logged once when a dial fails and once when the link
// is back; the reader and the heartbeat resume, the counter going on.
TEST(KeepStcLinkUpTest, RedialsUntilTheStcAnswersAndResumesBothTasks) {
  LoopbackListener listener;
  OutputCapture out;
  Log log;
  auto handlers = std::make_shared<CountingHandlers>();
  static health::DaemonState state;  // outlives the link's detached tasks
  std::atomic<int> refuse{0};        // dials still to fail
  std::atomic<bool> go_on{true};
  RedialParts parts{
      .read =
          [&](std::shared_ptr<netx::Link> l) {
            stclink::HandleStcCmd(std::move(l), handlers, state, {out.out()});
          },
      .heartbeat = {.period = kPeriod, .frame = BeatFrame, .out = out.out()},
      .dial = [&]() -> errors::Result<std::shared_ptr<netx::Link>> {
        if (refuse > 0) {
          --refuse;
          return errors::Fail("dial tcp 127.0.0.1: connect: connection refused");
        }
        return Dial(listener.port());
      },
      .every = 20ms,
      .go_on = [&] { return go_on.load(); },
  };
  auto slot = std::make_shared<netx::LinkSlot>(Dial(listener.port()));
  std::thread keeper([&] { KeepStcLinkUp(slot, parts, log.entries); });

  netx::Fd stc = listener.Accept().value();
  int last = ReadBeat(stc.get());
  EXPECT_EQ(last, 1);
  for (int outage = 1; outage <= 2; ++outage) {
    refuse = 3;
    stc.Reset();  // the STC goes away
    auto again = listener.Accept(10s);
    ASSERT_TRUE(again) << again.error().message();
    stc = std::move(*again);
    const int first = ReadBeat(stc.get());
    EXPECT_GT(first, last) << "the counter starts again";
    EXPECT_LE(first, last + 2);
    last = first;
    // Commands are read on the new link.
    const uint8_t stop[] = {0x7F, 0x8E, 0x9D, 0x01, 0x02, 0x07, 0x00, 0x04, 0, 0, 0, 0, 0x05, 0xFE};
    ASSERT_EQ(::send(stc.get(), stop, sizeof stop, MSG_NOSIGNAL), ssize_t(sizeof stop));
    ASSERT_TRUE(netx::testing::WaitUntil([&] { return handlers->stops == outage; }));
    EXPECT_EQ(slot->Get()->fd() >= 0, true);
  }
  const std::string text = log.out->Text();
  EXPECT_EQ(netx::testing::Count(text,
                                 "level=warning msg=\"STC link down, dialling again every 0 s: "
                                 "dial tcp 127.0.0.1: connect: connection refused\""),
            2)
      << text;
  EXPECT_EQ(netx::testing::Count(text, "level=info msg=\"STC link up again: tcp 127.0.0.1:"), 2)
      << text;
  EXPECT_EQ(netx::testing::Count(out.Text(), "Error reading from server: EOF"), 2) << out.Text();

  go_on = false;
  slot->Get()->Close();
  keeper.join();
}

// A loopback STC and what a redialling session on it needs: links that
// break within 300 ms of opening are short-lived.
struct RedialSite {
  LoopbackListener listener;
  OutputCapture out;
  Log log;
  health::DaemonState state;
  std::atomic<bool> go_on{true};

  RedialParts Parts() {
    return {
        .read =
            [this](std::shared_ptr<netx::Link> l) {
              stclink::HandleStcCmd(std::move(l), std::make_shared<CountingHandlers>(), state,
                                    {out.out()});
            },
        .heartbeat = {.period = kPeriod, .frame = BeatFrame, .out = out.out()},
        .dial = [this]() -> errors::Result<std::shared_ptr<netx::Link>> {
          return Dial(listener.port());
        },
        .every = 10ms,
        .go_on = [this] { return go_on.load(); },
        .state = &state,
        .short_lived = 300ms,
        .flap_warn_every = 10s,
    };
  }
};

// An STC that takes each connection and closes it at once: every break is
// a Warn at first, then the run is told as flapping, at most once per
// flap_warn_every, and the daemon's state counts and shows it; a link that
// stays open ends the flapping.
TEST(KeepStcLinkUpTest, ABreakIsAWarnAndAFlappingStcIsToldRateLimited) {
  RedialSite site;
  auto& [listener, out, log, state, go_on] = site;
  const RedialParts parts = site.Parts();
  auto slot = std::make_shared<netx::LinkSlot>(Dial(listener.port()));
  std::thread keeper([&] { KeepStcLinkUp(slot, parts, log.entries); });
  for (int i = 0; i < 8; ++i) listener.Accept().value().Reset();
  ASSERT_TRUE(netx::testing::WaitUntil([&] { return state.Read().stc_breaks >= 8; }));
  EXPECT_TRUE(state.Read().stc_flapping);
  EXPECT_GE(state.Read().stc_short_breaks, 8u);
  std::string text = log.out->Text();
  EXPECT_EQ(netx::testing::Count(text, "level=warning msg=\"STC link broken after 0."),
            kFlappingRun - 1)
      << text;
  EXPECT_EQ(netx::testing::Count(text,
                                 "level=warning msg=\"STC link flapping: 3 links in a row "
                                 "broke within 300 ms of opening\""),
            1)
      << text;
  EXPECT_EQ(netx::testing::Count(text, "STC link flapping"), 1) << "rate-limited";

  // The next link stays open: the flapping is over.
  netx::Fd kept = listener.Accept().value();
  ASSERT_TRUE(netx::testing::WaitUntil([&] { return !state.Read().stc_flapping; }));
  const health::Snapshot before = state.Read();
  go_on = false;
  kept.Reset();
  keeper.join();
  EXPECT_EQ(state.Read().stc_breaks, before.stc_breaks + 1);
  EXPECT_EQ(state.Read().stc_short_breaks, before.stc_short_breaks) << "it lived long enough";
  EXPECT_EQ(netx::testing::Count(log.out->Text(), "STC link broken after "), kFlappingRun)
      << log.out->Text();
}

// The link dialled at start-up has been open a while when the session
// begins to run it: its age, and whether it counts as short-lived, come
// from when it opened.
TEST(KeepStcLinkUpTest, TheFirstLinksAgeCountsFromItsOpening) {
  RedialSite site;
  auto& [listener, out, log, state, go_on] = site;
  go_on = false;  // one session, no redial
  const RedialParts parts = site.Parts();
  auto slot = std::make_shared<netx::LinkSlot>(Dial(listener.port()));
  netx::Fd stc = listener.Accept().value();
  std::this_thread::sleep_for(400ms);
  std::thread keeper([&] { KeepStcLinkUp(slot, parts, log.entries); });
  stc.Reset();
  keeper.join();
  EXPECT_EQ(state.Read().stc_breaks, 1u);
  EXPECT_EQ(state.Read().stc_short_breaks, 0u) << "it had been open for 400 ms";
  const std::string text = log.out->Text();
  EXPECT_THAT(text, ::testing::ContainsRegex("STC link broken after 0\\.[4-9] s open")) << text;
}

}  // namespace
}  // namespace gateway::stclink
