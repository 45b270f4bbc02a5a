// The alarm status report against a real MariaDB, on a real loopback link:
// the exact frames the STC gets, and what happens without a PAIU row,
// without the database and without the link.
#include "gateway/report/alarm_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/store/sql_store.h"
#include "pkg/net/test_support.h"
#include "tests/gateway/gateway_testing.h"
#include "tests/support/mariadb_test.h"

namespace gateway::report {
namespace {

using Bytes = std::vector<uint8_t>;
using gwtest::BareInfo;
using gwtest::EntryCapture;

class AlarmStatusTest : public testsupport::MariaDbTest {
 protected:
  // Adds PAIU units to the seeded table. 2434 has different third and fourth characters, neither
  // of them 0, so swapped bytes would show. 24 and 240 are real PAIU rows, so only their length
  // can keep them from being reported.
  void SetUp() override {
    MariaDbTest::SetUp();
    if (HasFatalFailure()) return;
    MustSql(
        "INSERT INTO t_extension (exten, exttype, devtype) VALUES "
        "('2434', 'PAIU', 'intercom'), ('24', 'PAIU', 'intercom'), ('240', 'PAIU', 'intercom')");
    db_.emplace();
    ASSERT_TRUE(db_->ok());
    store_.emplace(db_->engine());
    ASSERT_TRUE(stc_.link);
  }

  // One report, as the report path makes it.
  void AlarmStatus(std::string_view exten, std::string_view status,
                   std::shared_ptr<netx::Link> link, const StatusSettings& settings = {}) {
    AlarmReporter(*store_, link, logging::ProcessLogger(), state_, settings)
        .AlarmStatus(exten, status);
  }

  // The next frame at the STC, as hex for readable failures.
  std::string NextFrame() {
    // A failed read gives its error text instead of a frame, so it shows up as a readable mismatch
    // in the comparison.
    auto frame = stc_.ReadFrame();
    return frame ? netx::testing::Hex(*frame) : frame.error().message();
  }

  std::optional<gwtest::UseDatabase> db_;
  std::optional<store::SqlStore> store_;
  // Static: the link's detached tasks may still bump it after the test.
  static inline health::DaemonState state_;
  gwtest::StcPeer stc_;
};

TEST_F(AlarmStatusTest, FramesCarryTheFourthAndThirdCharacterAndTheStatusCode) {
  struct Case {
    const char* exten;
    const char* status;
    Bytes frame;
  };
  // The byte before FE is the XOR of the bytes from the fourth up to the last data byte. For 2434
  // and "connect": 26 ^ 04 = 22, ^ 34 = 16, ^ 33 = 25, ^ 04 = 21. A changed status code therefore
  // changes two bytes of the frame.
  const Case cases[] = {
      {"2434",
       "connect",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x34, 0x33, 0x04, 0x00, 0x21, 0xFE}},
      {"2434",
       "Idle",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x34, 0x33, 0x01, 0x00, 0x24, 0xFE}},
      {"2434",
       "idle",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x34, 0x33, 0x01, 0x00, 0x24, 0xFE}},
      {"2401",
       "Unavailable",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x31, 0x30, 0x00, 0x00, 0x23, 0xFE}},
      {"2401",
       "unavailable",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x31, 0x30, 0x00, 0x00, 0x23, 0xFE}},
      {"2401",
       "queue",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x31, 0x30, 0x03, 0x00, 0x20, 0xFE}},
      {"2401",
       "dial",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x31, 0x30, 0x02, 0x00, 0x21, 0xFE}},
      // Only the exact words count.
      {"2402",
       "CONNECT",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x32, 0x30, 0x00, 0x00, 0x20, 0xFE}},
      {"2402",
       "Dial",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x32, 0x30, 0x00, 0x00, 0x20, 0xFE}},
      {"2402",
       "",
       {0x7F, 0x8E, 0x9D, 0x00, 0x00, 0x26, 0x00, 0x04, 0x32, 0x30, 0x00, 0x00, 0x20, 0xFE}},
  };
  EntryCapture log;
  for (const Case& c : cases) {
    AlarmStatus(c.exten, c.status, stc_.link);
    // Each frame is read before the next report is made, so a mismatch belongs to the case named
    // in the message.
    EXPECT_EQ(NextFrame(), netx::testing::Hex(c.frame)) << c.exten << " " << c.status;
  }
  EXPECT_THAT(log.Entries(), ::testing::IsEmpty());
}

TEST_F(AlarmStatusTest, NumbersWithoutAPaiuRowOrTooShortSendNothingAndLogNothing) {
  // The first four fail the lookup as a PAIU; the last two pass it and stop at the length check.
  EntryCapture log;
  // ICP, PACU, unknown, and PAIU rows too short to carry two characters.
  for (const char* exten : {"2311", "2111", "2499", "", "24", "240"}) {
    AlarmStatus(exten, "connect", stc_.link);
  }
  // The next frame the STC sees is this one.
  AlarmStatus("2404", "connect", stc_.link);
  // A frame wrongly sent for one of the numbers above would be read here first and fail the
  // comparison, so no waiting for silence is needed.
  EXPECT_EQ(NextFrame(), "7F 8E 9D 00 00 26 00 04 34 30 04 00 22 FE");
  EXPECT_THAT(log.Entries(), ::testing::IsEmpty());
}

TEST_F(AlarmStatusTest, AFailedLookupIsLoggedOnTheBareLoggerAndSendsNothing) {
  // Without the column the lookup fails while the server still runs, which gives an error text
  // known to contain the column's name.
  MustSql("ALTER TABLE t_extension DROP COLUMN devtype");
  {
    EntryCapture log;
    AlarmStatus("2401", "dial", stc_.link);
    auto lines = log.Entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], BareInfo(lines[0].message));
    EXPECT_THAT(lines[0].message, ::testing::StartsWith("get alarm exten err : "));
    EXPECT_THAT(lines[0].message, ::testing::HasSubstr("devtype"));
  }
  // The second kind of failure: the server is gone. Each of the two reports must log its own line.
  ASSERT_TRUE(server_.Stop());
  EntryCapture log;
  AlarmStatus("2401", "dial", stc_.link);
  AlarmStatus("2402", "Idle", stc_.link);
  auto lines = log.Entries();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line, BareInfo(line.message));
    EXPECT_THAT(line.message, ::testing::StartsWith("get alarm exten err : "));
  }
  // Covers all three failed lookups, those before and those after the server stopped.
  EXPECT_TRUE(stc_.Silent());
}

TEST_F(AlarmStatusTest, AWriteOnABrokenLinkIsPrintedForEveryReport) {
  netx::testing::OutputCapture out;
  // The link is closed before any report, so the lookups still succeed and only the writing can
  // fail.
  stc_.link->Close();
  StatusSettings settings{.out = out.out()};
  AlarmStatus("2401", "dial", stc_.link, settings);
  AlarmStatus("2311", "dial", stc_.link, settings);  // no row: nothing to write
  AlarmStatus("2402", "dial", stc_.link, settings);
  // A failed write may be reported later from the link's writer thread, so the test waits for both
  // lines before counting them.
  ASSERT_TRUE(out.WaitFor("send msg err: ", std::chrono::seconds(10), 2));
  EXPECT_EQ(netx::testing::Count(out.Text(), "send msg err: "), 2);
  // Two line ends in all: 2311 printed nothing, and neither failure was printed twice.
  EXPECT_EQ(netx::testing::Count(out.Text(), "\n"), 2);
}

// While the STC reads nothing, an alarm frame that finds the send queue
// full counts as failed, as a failed write does.
TEST(SendToStcTest, FramesTheQueueHasNoRoomForCountAsFailed) {
  // A local stream pair: its buffers fill and stay full while nobody reads.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  netx::Fd stc(fds[1]);
  const size_t one_frame = 14 + netx::FrameTraits::kFrameOverhead;
  auto link = std::make_shared<netx::Link>(netx::Fd(fds[0]),
                                           netx::LinkSettings{.send_queue_bytes = 2 * one_frame});
  health::DaemonState state;
  netx::testing::OutputCapture out;
  const StatusSettings settings{.out = out.out()};
  const std::vector<uint8_t> filler(14, 0x55);
  ASSERT_TRUE(netx::testing::WaitUntil([&] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(link->Send(filler, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return link->QueueStats().frames == 2;
  }));
  const std::vector<uint8_t> frame = {0x7F, 0x8E, 0x9D, 0, 0, 0x26, 0,
                                      4,    '1',  '0',  2, 0, 0x21, 0xFE};
  SendToStc(*link, frame, state, settings, 1);
  const health::Snapshot s = state.Read();
  const auto alarm = static_cast<size_t>(health::FrameType::kAlarmStatus);
  EXPECT_EQ(s.frames_sent[alarm], 0u);
  EXPECT_EQ(s.frames_failed[alarm], 1u);
  EXPECT_EQ(out.Text(), "") << "no send msg err: the link is fine";
}

}  // namespace
}  // namespace gateway::report
