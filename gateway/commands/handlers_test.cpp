// The command handlers against a real MariaDB and the PBX simulator, with the
// real AMI client between them: the actions the PBX got, header by header,
// and table t_extension afterwards. Commands go in through the reader's
// dispatch, as whole 1024-byte receive buffers.
#include "gateway/commands/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/stc/frame.h"
#include "gateway/store/sql_store.h"
#include "tests/gateway/gateway_testing.h"
#include "tests/support/mariadb_test.h"

namespace gateway::commands {
namespace {

using gwtest::BareInfo;
using gwtest::EntryCapture;
using gwtest::Headers;
using Buffer = std::array<uint8_t, stclink::kReceiveBufferSize>;
using HeaderMap = std::map<std::string, std::string>;
using Rows = std::vector<testsupport::MariaDbServer::Row>;

// A frame from the STC as the reader hands it over: encoded by the real
// codec at offset 0 of a zero-filled receive buffer.
Buffer Command(uint8_t id, const std::vector<uint8_t>& data) {
  // The handlers read nothing before offset 8, so of the header fields only the message ID decides
  // what happens: the dispatch picks the handler by it.
  stc::Protocol frame = stc::NewProtocol();
  frame.SourceID = 0x01;
  frame.DestinationID = 0x02;
  frame.MessageID = id;
  frame.DataLength = static_cast<uint16_t>(data.size());
  frame.Data = data;
  std::vector<uint8_t> bytes = frame.Encode();
  // Bytes after the frame stay zero. A name is cut from the rest of the buffer, so they must have
  // a known value.
  Buffer buffer{};
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return buffer;
}

// Takes `head` by value and returns it extended, so callers can pass a braced list.
std::vector<uint8_t> Join(std::vector<uint8_t> head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

// Announcement layouts: StationAnn and SelfCheck have four fixed bytes
// (their L counts them), the other three announcements three.
Buffer Station(uint8_t special, uint8_t delay, uint8_t count, std::string_view name,
               std::optional<uint8_t> length = std::nullopt) {
  // An absent `length` gives the matching one: 12 + 4 = 16 for "station1.wav". A given 0 is a real
  // length byte and not the same as none. The default counts bytes while the handler counts
  // characters, so names with multi-byte characters need their length stated.
  return Command(
      2,
      Join({special, delay, count, length.value_or(static_cast<uint8_t>(name.size() + 4))}, name));
}
Buffer ThreeField(uint8_t id, uint8_t delay, uint8_t count, std::string_view name,
                  std::optional<uint8_t> length = std::nullopt) {
  // Without the special value or play flag the fields move up by one: delay at 8, count at 9,
  // length at 10, name from 11. The handler takes length - 3 characters.
  return Command(
      id, Join({delay, count, length.value_or(static_cast<uint8_t>(name.size() + 3))}, name));
}
Buffer Check(uint8_t flag, uint8_t delay, uint8_t count, std::string_view name) {
  return Command(9, Join({flag, delay, count, static_cast<uint8_t>(name.size() + 4)}, name));
}
// Message ID 10: data bytes at offsets 8 to 17 unread, then action (18), L
// (19) and the target.
Buffer Alarm(uint8_t action, std::string_view target,
             std::optional<uint8_t> length = std::nullopt) {
  // Ten filler bytes cover offsets 8 to 17, which puts the action at 18. Unlike an announcement's
  // length, this one counts the target alone, so "2401" has length 4.
  return Command(10, Join({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, action,
                           length.value_or(static_cast<uint8_t>(target.size()))},
                          target));
}

// The one Originate that each playback sends. The announcement type travels as the caller ID, the
// rest of the request in the Variable text.
HeaderMap Playback(const std::string& variable, const std::string& caller_id) {
  return {{"Action", "Originate"}, {"Channel", "Local/0500"},
          {"Exten", "000"},        {"Context", "broadcast-playfile"},
          {"Priority", "1"},       {"CallerID", caller_id},
          {"Variable", variable}};
}
// The channel is a pattern that takes both SIP/2401-... and PJSIP/2401-.... The dash after the
// number keeps 2401 from matching 24011.
HeaderMap HangupOf(const std::string& exten) {
  return {{"Action", "hangup"}, {"Channel", "/^(PJ)?SIP\\/" + exten + "-.*$/"}};
}

// Connects the handlers to the test database on one side and the PBX simulator on the other. The
// members are optionals because they can be built only after both are running.
class BroadcastTest : public testsupport::MariaDbTest {
 protected:
  void SetUp() override {
    MariaDbTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it must be asked for
    // here before anything uses the server.
    if (HasFatalFailure()) return;
    db_.emplace();
    ASSERT_TRUE(db_->ok());
    auto started = pbx_.Start();
    ASSERT_TRUE(started) << started.error().message();
    // From here the order follows the references: the store needs the database's engine, the
    // actions need the started client, and the handlers need both.
    store_.emplace(db_->engine());
    actions_.emplace(pbx_.client(), state_, logging::ProcessLogger());
    handlers_.emplace(*store_, *actions_, logging::ProcessLogger());
  }

  // Runs one command as the reader does and returns the actions it sent.
  std::vector<HeaderMap> Run(const Buffer& buffer) {
    // The simulator counts the actions of the whole test, so the ones this command causes are
    // those after the count taken here.
    size_t before = pbx_.ActionCount();
    Dispatch(buffer, *handlers_);
    std::vector<HeaderMap> sent;
    // Each action becomes a map, so the order of its headers does not matter, while the order of
    // the actions does.
    for (const auto& action : pbx_.ActionsSince(before)) sent.push_back(Headers(action));
    return sent;
  }

  Rows PacuAndOthers() {
    return MustSql("SELECT exten, patype, special FROM t_extension ORDER BY exten");
  }

  // Members are destroyed in reverse order: the handlers go first, then the actions and the store
  // they refer to, and the database last.
  std::optional<gwtest::UseDatabase> db_;
  gwtest::Pbx pbx_;
  std::optional<store::SqlStore> store_;
  health::DaemonState state_;
  std::optional<actions::Actions> actions_;
  std::optional<GatewayHandlers> handlers_;
};

// The table as seeded, with `patype`/`special` of the PACU rows replaced.
Rows Expected(const std::string& patype, const std::string& special) {
  // Every value is text, as the rows come from the server, so a special value of 3 is "3".
  Rows rows;
  for (const char* exten : {"2111", "2121", "2131", "2141", "2151", "2161", "2171", "2181"})
    rows.push_back({exten, patype, special});
  // The rows no announcement may change: they keep an empty type and special value 0.
  for (const char* exten : {"2311", "2401", "2402", "2403", "2404"})
    rows.push_back({exten, "", "0"});
  // Rows compare by extension first, which gives the order that the ORDER BY in PacuAndOthers
  // gives.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(BroadcastTest, StationAnnouncementRecordsTypeAndSpecialThenPlays) {
  auto sent = Run(Station(3, 5, 2, "station1.wav"));
  EXPECT_EQ(sent, (std::vector<HeaderMap>{Playback("count=2,filename=station1,delay=5", "STN")}));
  EXPECT_EQ(PacuAndOthers(), Expected("STN", "3"));

  // A special value of 0 is not written: the last one stays.
  MustSql("UPDATE t_extension SET patype = 'EMG' WHERE exten LIKE '21%'");
  // The type was set to EMG just before, so finding STN afterwards proves that this command wrote
  // it while leaving the special value at 3.
  sent = Run(Station(0, 1, 1, "station2.wav"));
  EXPECT_EQ(sent, (std::vector<HeaderMap>{Playback("count=1,filename=station2,delay=1", "STN")}));
  EXPECT_EQ(PacuAndOthers(), Expected("STN", "3"));
}

// StationAnn and SelfCheck pass the count byte through as it is, so 255 means 255 there. Only
// PlayAnnouncement, shared by the other three, turns it into 9999999; 254 and 0 stay as they are
// there too.
TEST_F(BroadcastTest, CountByte255IsEndlessForSpecialEmergencyAndDcsOnly) {
  struct Case {
    Buffer command;
    std::string variable;
    std::string type;
  };
  const Case cases[] = {
      {Station(0, 5, 255, "a.wav"), "count=255,filename=a,delay=5", "STN"},
      {ThreeField(5, 5, 255, "a.wav"), "count=9999999,filename=a,delay=5", "SPC"},
      {ThreeField(6, 0, 255, "a.wav"), "count=9999999,filename=a,delay=0", "EMG"},
      {ThreeField(8, 7, 255, "a.wav"), "count=9999999,filename=a,delay=7", "DCS"},
      {ThreeField(5, 5, 254, "a.wav"), "count=254,filename=a,delay=5", "SPC"},
      {ThreeField(8, 5, 0, "a.wav"), "count=0,filename=a,delay=5", "DCS"},
      {Check(1, 5, 255, "a.wav"), "count=255,filename=a,delay=5", "CHK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.type);
    EXPECT_EQ(Run(c.command), (std::vector<HeaderMap>{Playback(c.variable, c.type)}));
    // The station case sends special value 0, which is not written, and the other commands have
    // none, so the column stays at its seeded 0 throughout.
    EXPECT_EQ(PacuAndOthers(), Expected(c.type, "0"));
  }
}

TEST_F(BroadcastTest, SelfCheckRecordsItsTypeWhateverTheFlagButPlaysOnlyOnOne) {
  for (uint8_t flag : {0, 2, 255}) {
    SCOPED_TRACE(flag);
    // Emptied on each round, or the CHK left by the round before would pass for a new write.
    MustSql("UPDATE t_extension SET patype = ''");
    EXPECT_THAT(Run(Check(flag, 1, 1, "check.wav")), ::testing::IsEmpty());
    EXPECT_EQ(PacuAndOthers(), Expected("CHK", "0"));
  }
  EXPECT_EQ(Run(Check(1, 1, 3, "check.wav")),
            (std::vector<HeaderMap>{Playback("count=3,filename=check,delay=1", "CHK")}));
}

// The name runs to the end of the buffer and is cut by characters; a length
// below the fixed fields gives an empty name and never a crash. A length
// past the end takes the check byte and the end marker FE, which becomes
// U+FFFD: no letter, so that name is refused.
TEST_F(BroadcastTest, NamesAreCutByCharactersFromTheRestOfTheBuffer) {
  // The length is 11, so the handler takes 11 - 3 = 8 characters: the six of "ab.wav" and the two
  // bytes that follow it in the frame.
  const Buffer past_end = ThreeField(5, 1, 1, "ab.wav", 6 + 3 + 2);
  struct Case {
    Buffer command;
    std::string filename;
    bool refused = false;
  };
  // In the first case length 11 minus 4 leaves 7 characters: two of three bytes each and "1.wav",
  // with the extension then dropped. With length 6 only the first two remain. A length of 3 gives
  // 3 - 4 = -1, which is raised to 0 and so yields an empty name.
  const Case cases[] = {
      // Seven characters in eleven bytes.
      {Station(0, 1, 1,
               "\xE5\xB9\xBF\xE6\x92\xAD"
               "1.wav",
               4 + 7),
       "\xE5\xB9\xBF\xE6\x92\xAD"
       "1"},
      {Station(0, 1, 1,
               "\xE5\xB9\xBF\xE6\x92\xAD"
               "1.wav",
               4 + 2),
       "\xE5\xB9\xBF\xE6\x92\xAD"},
      {Station(0, 1, 1, "station1.wav", 4 + 8), "station1"},
      {Station(0, 1, 1, "station1.wav", 4 + 3), "sta"},
      {past_end, "", true},
      {Station(0, 1, 1, "station1.wav", 4), ""},
      {Station(0, 1, 1, "station1.wav", 3), ""},
      {Station(0, 1, 1, "station1.wav", 0), ""},
      {Check(1, 1, 1, "x.wav"), "x"},
      {ThreeField(6, 1, 1, "emg.wav", 3), ""},
      {ThreeField(6, 1, 1, "emg.wav", 2), ""},
      {ThreeField(8, 1, 1, "emg.wav", 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    auto sent = Run(c.command);
    // Only the name with a replacement character is refused and sends nothing. An empty name is no
    // refusal: one Originate still goes out, with nothing after "filename=".
    if (c.refused) {
      EXPECT_THAT(sent, ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["Variable"], "count=1,filename=" + c.filename + ",delay=1");
  }
}

TEST_F(BroadcastTest, WithTheDatabaseDownOnlyTheStationAnnouncementHoldsBack) {
  // Stopped only now, because SetUp needs the server to build the store.
  ASSERT_TRUE(server_.Stop());
  EntryCapture log;
  // Counted by hand, since the handler is called directly to get its returned status and Run does
  // not pass that on.
  size_t before = pbx_.ActionCount();
  Buffer station = Station(3, 5, 2, "station1.wav");
  auto result = handlers_->StationAnn(station);
  EXPECT_FALSE(result);
  EXPECT_EQ(pbx_.ActionCount(), before);

  auto sent = Run(ThreeField(5, 1, 2, "special.wav"));
  EXPECT_EQ(sent, (std::vector<HeaderMap>{Playback("count=2,filename=special,delay=1", "SPC")}));
  // The flag 0 plays nothing, but the type is still to be recorded, so this command adds the third
  // failure line.
  EXPECT_THAT(Run(Check(0, 1, 1, "c.wav")), ::testing::IsEmpty());

  auto lines = log.Starting("update special voice to exten err : ");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    // The cause differs with the database client, so the expected entry is built from the line's
    // own message; what is compared is its level and its bare form without appname.
    EXPECT_EQ(line, BareInfo(line.message));
    // Something must follow the fixed prefix, so an empty cause fails.
    EXPECT_GT(line.message.size(), std::string("update special voice to exten err : ").size());
  }
  ASSERT_TRUE(result.error().message().size() > 0);
  // The failure that is logged and the one that is returned carry the same cause.
  EXPECT_EQ(lines[0].message, "update special voice to exten err : " + result.error().message());
}

TEST_F(BroadcastTest, StopHangsUpEveryPacuInOrderThenEmptiesPatype) {
  // Sets the type on every row, so the result shows that the stop empties the PACU rows and leaves
  // the other five alone.
  MustSql("UPDATE t_extension SET patype = 'EMG'");
  // Four nonzero data bytes, to show that the stop pays no attention to them.
  auto sent = Run(Command(7, {9, 9, 9, 9}));
  std::vector<HeaderMap> expected;
  for (std::string_view exten : store::PacuExtens) expected.push_back(HangupOf(std::string(exten)));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(
      MustSql("SELECT exten, patype FROM t_extension WHERE patype <> '' ORDER BY exten"),
      (Rows{{"2311", "EMG"}, {"2401", "EMG"}, {"2402", "EMG"}, {"2403", "EMG"}, {"2404", "EMG"}}));
}

// The intercom command hangs up the extension literally named PACU, not the eight numbers of
// PacuExtens.
const HeaderMap kHangupPacu = {{"Action", "hangup"}, {"Channel", "/^(PJ)?SIP\\/PACU-.*$/"}};
// The target's phone is the Channel that is called, and PACU is the one named in Data, following
// the argument order ChanSpy("PACU", target).
const HeaderMap kSpy2401 = {
    {"Action", "Originate"},   {"Application", "ChanSpy"},   {"Async", "true"},
    {"Channel", "PJSIP/2401"}, {"Data", "PJSIP/PACU,q,E,B"}, {"CallerID", "2401"}};
const HeaderMap kShowChannels = {{"Action", "CoreShowChannels"}};

TEST_F(BroadcastTest, InterceptRedirectsTheFarEndThenHangsUpPacuAndListensIn) {
  // Two channels belong to the call: 2401's own and that of 2311, which has 2401 as its connected
  // line. The redirect is expected to move the second one.
  pbx_.server().SetChannels({
      {.name = "PJSIP/2401-0000000a", .caller_id_num = "2401", .connected_line_num = "2401"},
      {.name = "PJSIP/2311-0000000b", .caller_id_num = "2311", .connected_line_num = "2401"},
  });
  EntryCapture log;
  auto sent = Run(Alarm(1, "2401"));
  // The order matters here: the channel list is fetched first to find the channel, then come the
  // redirect, the hangup of PACU and the listening in.
  EXPECT_EQ(sent, (std::vector<HeaderMap>{kShowChannels,
                                          {{"Action", "Redirect"},
                                           {"Priority", "1"},
                                           {"async", "true"},
                                           {"Channel", "PJSIP/2311-0000000b"},
                                           {"Exten", "2311"},
                                           {"Context", "default"},
                                           {"CallerID", "2401"}},
                                          kHangupPacu,
                                          kSpy2401}));
  for (const auto& e : log.Entries()) EXPECT_NE(e.level, logging::Level::Error) << e.message;
}

TEST_F(BroadcastTest, InterceptWithoutAChannelStillHangsUpPacuAndListensIn) {
  EntryCapture log;
  auto sent = Run(Alarm(1, "2401"));
  // No channel is found, so there is no Redirect after the list, but the two later steps do not
  // depend on its success.
  EXPECT_EQ(sent, (std::vector<HeaderMap>{kShowChannels, kHangupPacu, kSpy2401}));
  auto entries = log.Entries();
  EXPECT_THAT(entries, ::testing::Contains(gwtest::Error("not found channel 2401")));
  // The Info entry is the one LogRedirectFailure writes from the returned error; the Error entry
  // above names the number.
  EXPECT_THAT(entries, ::testing::Contains(gwtest::Info("not found channel")));
}

TEST_F(BroadcastTest, RedirectToTheOperatorAndHangupOfOneUnit) {
  pbx_.server().SetChannels({{.name = "PJSIP/2401-0000002a", .caller_id_num = "2401"}});
  // A target that is a full channel name is redirected as it stands, without fetching the channel
  // list first, and the caller ID is then "redirect".
  EXPECT_EQ(Run(Alarm(2, "PJSIP/2401-0000002a")),
            (std::vector<HeaderMap>{{{"Action", "Redirect"},
                                     {"Priority", "1"},
                                     {"async", "true"},
                                     {"Channel", "PJSIP/2401-0000002a"},
                                     {"Exten", "0300"},
                                     {"Context", "default"},
                                     {"CallerID", "redirect"}}}));
  EXPECT_EQ(Run(Alarm(3, "2401")), (std::vector<HeaderMap>{HangupOf("2401")}));
  // L is the target's own length: longer texts are cut, 0 gives an empty one.
  EXPECT_EQ(Run(Alarm(3, "2402xyz", 4)), (std::vector<HeaderMap>{HangupOf("2402")}));
  // An empty target does not stop the command: the hangup goes out with nothing between the slash
  // and the dash of its pattern.
  EXPECT_EQ(Run(Alarm(3, "2402", 0)), (std::vector<HeaderMap>{HangupOf("")}));
}

TEST_F(BroadcastTest, OtherAlarmActionsDoNothing) {
  EntryCapture log;
  for (uint8_t action : {0, 4, 9, 255}) {
    EXPECT_THAT(Run(Alarm(action, "2401")), ::testing::IsEmpty()) << int(action);
  }
  // An unknown action is ignored without a log line.
  EXPECT_THAT(log.Entries(), ::testing::IsEmpty());
}

TEST_F(BroadcastTest, ResetAllHangsUpEveryPaiuRowInTheOrderRead) {
  // Read with no ORDER BY, so the expected hangups follow the order in which the server returns
  // the rows.
  Rows paiu = MustSql("SELECT exten FROM t_extension WHERE exttype = 'PAIU'");
  ASSERT_EQ(paiu.size(), 4u);
  std::vector<HeaderMap> expected;
  for (const auto& row : paiu) expected.push_back(HangupOf(row[0]));
  EXPECT_EQ(Run(Command(11, {})), expected);

  // With no PAIU row left the query succeeds and gives an empty list, so nothing is sent. After
  // the server stops the same silence has another cause, which only the log shows.
  MustSql("UPDATE t_extension SET exttype = 'ICP' WHERE exttype = 'PAIU'");
  EXPECT_THAT(Run(Command(11, {})), ::testing::IsEmpty());

  ASSERT_TRUE(server_.Stop());
  EntryCapture log;
  EXPECT_THAT(Run(Command(11, {})), ::testing::IsEmpty());
  auto lines = log.Starting("update special voice to exten err : ");
  // The reset runs a single query, so its failure leaves exactly one line, with the same prefix as
  // a failed update.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], BareInfo(lines[0].message));
}

}  // namespace
}  // namespace gateway::commands
