// gateway's event handling against a real MariaDB, on a real loopback STC
// link: which events become which alarm status frames, the `status` column
// they write, and the captured PBX streams replayed as the AMI client
// delivers them.
#include "gateway/report/handle_ami.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/amisession/test_support.h"
#include "gateway/report/reported_events.h"
#include "gateway/store/sql_store.h"
#include "pkg/net/test_support.h"
#include "tests/gateway/gateway_testing.h"
#include "tests/support/mariadb_test.h"

namespace gateway::report {
namespace {

using gwtest::BareInfo;
using gwtest::EntryCapture;
using Rows = std::vector<testsupport::MariaDbServer::Row>;
using Frames = std::vector<std::string>;

// Frames as hex: 7F 8E 9D 00 00 26 00 04 <4th> <3rd> <code> 00 <check> FE.
std::string Frame(const std::string& data_and_check) {
  // The caller supplies the five bytes before FE. In the constants below the check byte is the XOR
  // of the bytes from 26 up to the one before it: for kDial2401, 26 ^ 00 ^ 04 ^ 31 ^ 30 ^ 02 ^ 00
  // = 21.
  return "7F 8E 9D 00 00 26 00 04 " + data_and_check + " FE";
}
const std::string kDial2401 = Frame("31 30 02 00 21");
const std::string kIdle2401 = Frame("31 30 01 00 22");
const std::string kConnect2401 = Frame("31 30 04 00 27");
const std::string kUnavailable2401 = Frame("31 30 00 00 23");
const std::string kQueue2402 = Frame("32 30 03 00 23");
const std::string kIdle2402 = Frame("32 30 01 00 21");
const std::string kConnect2402 = Frame("32 30 04 00 24");
const std::string kConnect2403 = Frame("33 30 04 00 25");
// Ends every batch, so that "no frame" needs no waiting.
const std::string kMarker = Frame("34 30 04 00 22");

class HandleAmiTest : public testsupport::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    if (HasFatalFailure()) return;
    db_.emplace();
    ASSERT_TRUE(db_->ok());
    ASSERT_TRUE(stc_.link);
    store_.emplace(db_->engine());
    report_.emplace(*store_, stc_.link, logging::ProcessLogger(), state_);
    events_.emplace(*store_, *report_, logging::ProcessLogger());
  }

  // Handles the events, then a marker event, and returns the frames the STC
  // got before the marker's.
  Frames FramesFor(const std::vector<ami::Message>& events) {
    for (ami::Message event : events) events_->handleAMI(event);
    // The marker works only while the table marks 2404 as a PAIU and no event under test yields
    // the same frame, since reading stops at the first match. BridgeEnter writes no row, so the
    // marker leaves the status column alone.
    events_->handleAMI({{"Event", "BridgeEnter"}, {"CallerIDNum", "2404"}});
    Frames frames;
    // Ends at the marker or at a failed read; the latter fails the test and returns the frames
    // collected so far.
    for (;;) {
      auto frame = stc_.ReadFrame();
      if (!frame) {
        ADD_FAILURE() << "no marker frame: " << frame.error().message();
        return frames;
      }
      std::string hex = netx::testing::Hex(*frame);
      if (hex == kMarker) return frames;
      frames.push_back(hex);
    }
  }

  std::string Status(const std::string& exten) {
    auto rows = MustSql("SELECT status FROM t_extension WHERE exten = '" + exten + "'");
    // "?" stands for no row or several, so that a comparison with a real status fails instead of
    // indexing a row that is not there.
    return rows.size() == 1 ? rows[0][0] : "?";
  }

  std::optional<gwtest::UseDatabase> db_;
  gwtest::StcPeer stc_;
  std::optional<store::SqlStore> store_;
  // Static: the link's detached tasks may still bump it after the test.
  static inline health::DaemonState state_;
  std::optional<report::AlarmReporter> report_;
  std::optional<report::GatewayEvents> events_;
};

TEST_F(HandleAmiTest, PaiuCallEventsBecomeAlarmStatusFrames) {
  struct Case {
    ami::Message event;
    Frames frames;
  };
  // Each event is run on its own, with the frames it must yield; an empty list means that only the
  // marker arrives.
  const Case cases[] = {
      {{{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2311"}}, {kDial2401}},
      {{{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2111"}}, {}},
      {{{"Event", "DialBegin"}, {"CallerIDNum", "2401"}}, {}},
      {{{"Event", "DialBegin"}, {"CallerIDNum", "2311"}, {"DestCallerIDNum", "2401"}}, {}},
      {{{"Event", "DialBegin"}, {"DestCallerIDNum", "2311"}}, {}},
      {{{"Event", "DialEnd"}, {"CallerIDNum", "2401"}}, {kIdle2401}},
      {{{"Event", "DialEnd"}, {"CallerIDNum", "2"}}, {}},
      {{{"Event", "DialEnd"}, {"CallerIDNum", ""}}, {}},
      {{{"Event", "DialEnd"}}, {}},
      {{{"Event", "QueueCallerJoin"}, {"CallerIDNum", "2402"}}, {kQueue2402}},
      {{{"Event", "QueueCallerJoin"}, {"CallerIDNum", "2311"}}, {}},
      {{{"Event", "BridgeEnter"}, {"CallerIDNum", "2403"}}, {kConnect2403}},
      {{{"Event", "BridgeEnter"}, {"CallerIDNum", "2311"}}, {}},
      // A PAIU-looking number the table does not list.
      {{{"Event", "BridgeEnter"}, {"CallerIDNum", "2499"}}, {}},
      // Names and words are compared whole, with letter case.
      {{{"Event", "dialend"}, {"CallerIDNum", "2401"}}, {}},
      {{{"Event", "Dialend"}, {"CallerIDNum", "2401"}}, {}},
      {{{"Event", "Hangup"}, {"CallerIDNum", "2401"}}, {}},
      {{{"Event", "ExtensionStatus"}, {"Exten", "2401"}, {"StatusText", "InUse"}}, {}},
      {{{"Event", "ExtensionStatus"}, {"Exten", "2401"}, {"StatusText", "idle"}}, {}},
  };
  EntryCapture log;
  for (const Case& c : cases) {
    EXPECT_EQ(FramesFor({c.event}), c.frames) << ami::FormatMap(c.event);
  }
  // Ignored events must be quiet too: neither a missing caller nor 2499, which is not in the
  // table, may log an entry.
  EXPECT_THAT(log.Entries(), ::testing::IsEmpty());
  // Had "InUse" or "idle" been accepted above, it would now be in the row.
  EXPECT_EQ(Status("2401"), "Idle");
}

TEST_F(HandleAmiTest, ExtensionStatusWritesOnlyTheStatusColumnThenReports) {
  // Gives every row a status the handler never writes, so that any row it touches stands out in
  // the last query.
  MustSql("UPDATE t_extension SET status = 'InUse', patype = 'EMG', special = 4");
  // Holds every column the update must leave alone; a NULL remark is read as the text 'NULL' so
  // that it can be compared like the others.
  const Rows before = MustSql(
      "SELECT exten, exttype, devtype, patype, priority, special, IFNULL(remark, 'NULL') "
      "FROM t_extension ORDER BY exten");

  EXPECT_EQ(FramesFor({{{"Event", "ExtensionStatus"}, {"Exten", "2401"}, {"StatusText", "Idle"}}}),
            Frames{kIdle2401});
  EXPECT_EQ(Status("2401"), "Idle");
  EXPECT_EQ(
      FramesFor({{{"Event", "ExtensionStatus"}, {"Exten", "2401"}, {"StatusText", "Unavailable"}}}),
      Frames{kUnavailable2401});
  EXPECT_EQ(Status("2401"), "Unavailable");
  // Not a PAIU: its row is written all the same, and no frame goes out.
  EXPECT_THAT(
      FramesFor({{{"Event", "ExtensionStatus"}, {"Exten", "2111"}, {"StatusText", "Idle"}}}),
      ::testing::IsEmpty());
  EXPECT_EQ(Status("2111"), "Idle");
  // 9999 has no row: nothing is sent, and the comparison with the earlier rows also shows that
  // none was inserted for it.
  EXPECT_THAT(
      FramesFor({{{"Event", "ExtensionStatus"}, {"Exten", "9999"}, {"StatusText", "Idle"}}}),
      ::testing::IsEmpty());

  EXPECT_EQ(MustSql("SELECT exten, exttype, devtype, patype, priority, special, "
                    "IFNULL(remark, 'NULL') FROM t_extension ORDER BY exten"),
            before);
  // Only the two extensions named in accepted events have left 'InUse', which shows that the
  // update is confined to the given Exten.
  EXPECT_EQ(MustSql("SELECT exten FROM t_extension WHERE status <> 'InUse' ORDER BY exten"),
            (Rows{{"2111"}, {"2401"}}));
}

TEST_F(HandleAmiTest, WithTheDatabaseDownTheFailedUpdateStillReachesTheReport) {
  // Stopped only after SetUp has made the store and the reporter, so the failures arise in the
  // calls under test.
  ASSERT_TRUE(server_.Stop());
  EntryCapture log;
  for (ami::Message event : std::vector<ami::Message>{
           {{"Event", "ExtensionStatus"}, {"Exten", "2401"}, {"StatusText", "Idle"}},
           // Two characters, 24, is a PAIU number: it is looked up.
           {{"Event", "DialEnd"}, {"CallerIDNum", "24"}},
           {{"Event", "DialEnd"}, {"CallerIDNum", "2"}}}) {
    events_->handleAMI(event);
  }
  auto entries = log.Entries();
  // ExtensionStatus logs twice, for the failed update and then for the failed lookup in the
  // report; 24 logs once for its lookup; 2 fails the number check and logs nothing. That makes 2 +
  // 1 + 0 = 3.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], gwtest::Info(entries[0].message));
  EXPECT_THAT(entries[0].message, ::testing::StartsWith("update extension status err : "));
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(entries[i], BareInfo(entries[i].message));
    EXPECT_THAT(entries[i].message, ::testing::StartsWith("get alarm exten err : "));
  }
  EXPECT_TRUE(stc_.Silent());
}

// What the database did not answer is made again, told by the error's
// code: with the server frozen (SIGSTOP) the report keeps its row and its
// status, and made once the server is back it writes the row and sends the
// frame. An error the server answers with is not kept.
TEST_F(HandleAmiTest, AReportTheDatabaseDidNotAnswerIsKeptByItsCodeAndMadeAgain) {
  sqlx::EngineSettings settings;
  settings.pool.connect.connect_timeout = std::chrono::seconds(1);
  settings.pool.connect.read_timeout = std::chrono::seconds(1);
  auto engine = sqlx::Engine::Open(testsupport::MariaDbServer::DaemonDsn(), settings);
  ASSERT_TRUE(engine);
  (*engine)->SetLogger(sqlx::NullLogger());
  store::SqlStore store(**engine);
  AlarmReporter reporter(store, stc_.link, logging::ProcessLogger(), state_);
  GatewayEvents events(store, reporter, logging::ProcessLogger());
  MustSql("UPDATE t_extension SET status = 'InUse' WHERE exten = '2401'");
  const Report idle{.exten = "2401", .status = "Idle", .row = "Idle"};

  EntryCapture log;
  ASSERT_TRUE(server_.Freeze());
  Report report = idle;
  const bool made = events.Make(report);
  server_.Thaw();
  EXPECT_FALSE(made);
  EXPECT_EQ(report, idle);
  EXPECT_EQ(Status("2401"), "InUse");
  EXPECT_TRUE(events.Make(report));
  EXPECT_EQ(Status("2401"), "Idle");
  auto frame = stc_.ReadFrame();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(netx::testing::Hex(*frame), kIdle2401);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(entries[0].message,
              ::testing::StartsWith("update extension status err : Lost connection"));
  EXPECT_THAT(entries[1].message, ::testing::StartsWith("get alarm exten err : "));

  // The server answers, with an error: the report is done with.
  MustSql("ALTER TABLE t_extension DROP COLUMN status");
  report = idle;
  EXPECT_TRUE(events.Make(report));
  EXPECT_EQ(report, (Report{.exten = "2401", .status = {}, .row = {}}));
}

// The captured streams, as the client hands them over: events only, and
// none that answers an action of ours (those carry an ActionID).
std::vector<ami::Message> Delivered(const char* fixture) {
  std::vector<ami::Message> events;
  auto all = amisession::testing::FixtureEvents(fixture);
  if (!all) return events;
  for (const ami::Message& m : *all) {
    if (m.Has("Event") && !m.Has("ActionID")) events.push_back(m);
  }
  return events;
}

TEST_F(HandleAmiTest, CapturedCallsReplayIntoTheirFrames) {
  auto call = Delivered("04-call-2401-2311.events");
  auto queue = Delivered("05-queue-call-2402.events");
  auto status = Delivered("06-extensionstatus-2401.events");
  if (call.empty() || queue.empty() || status.empty())
    FAIL() << "fixture missing from tests/fixtures/ami";

  EXPECT_EQ(FramesFor(call), (Frames{kDial2401, kIdle2401, kConnect2401}));
  EXPECT_EQ(FramesFor(queue), (Frames{kQueue2402, kIdle2402, kConnect2402, kConnect2402}));

  MustSql("UPDATE t_extension SET status = 'InUse' WHERE exten = '2401'");
  EXPECT_EQ(FramesFor(status),
            (Frames{kUnavailable2401, kIdle2401, kIdle2401, kUnavailable2401, kIdle2401}));
  EXPECT_EQ(Status("2401"), "Idle");
}

}  // namespace
}  // namespace gateway::report
