// The simulator's bytes against the captures of the real PBX, over loopback.
#include "tools/pbxsim/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/pbxsim/raw_peer.h"

namespace pbxsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::StartsWith;

// Reads one capture whole, looking under SOURCE_DIR or, when that is unset, under the working
// directory. Binary mode matters because the comparisons are byte for byte and the CR LF pairs
// must survive. A file that cannot be opened gives nullopt, which callers check before they use
// the text.
std::optional<std::string> Fixture(const std::string& name) {
  const char* source = std::getenv("SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/tests/fixtures/ami/" + name,
                   std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The message of a capture that holds "ActionID: <id>" right after Response,
// and the list events after it up to the one that holds "ListItems".
std::string CapturedAnswer(const std::string& rx, const std::string& id, bool list) {
  // The line end in the search key keeps an id from matching a longer one that begins with it,
  // such as "a" against "ab".
  size_t at = rx.find("ActionID: " + id + "\r\n");
  // Steps back to the blank line that ends the message before, then past its four bytes. With "X:
  // 1", a blank line, "Response: E" and "ActionID: a", the id is at 21 and the blank line at 4, so
  // the answer starts at 8. The id must be in the capture with some message ahead of it.
  size_t start = rx.rfind("\r\n\r\n", at) + 4;
  // A list has blank lines between its events, so its end is looked for from ListItems onward. A
  // single answer ends at the first blank line after the id. In the example above that is 32, and
  // 32 + 4 - 8 gives 28 bytes, closing blank line included.
  size_t end = list ? rx.find("\r\n\r\n", rx.find("ListItems", at)) : rx.find("\r\n\r\n", at);
  return rx.substr(start, end + 4 - start);
}

// Gives each test its own server on a free loopback port. The server is built from options_ when
// Start runs, so a test that needs other settings changes options_ first, and then scripts the
// running server through server_.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose, so tests do not collide with each other or with a PBX on the
    // usual port; peers connect through port().
    options_.port = 0;
    // Shorter than the default second to keep the tests quick, yet long enough to measure.
    options_.auth_fail_delay = milliseconds(300);
  }
  void Start() {
    server_ = std::make_unique<Server>(options_);
    ASSERT_TRUE(server_->Start().has_value());
  }
  // Connects and logs in, checking the greeting and the reply on the way. `extra` holds further
  // Login headers, each with its own CR LF, since the blank line that ends the action is added
  // right after it. Without "Events: off" the FullyBooted event is still unread on return, and the
  // caller has to take it before counting messages. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::unique_ptr<RawPeer> LoggedIn(std::string_view extra = "") {
    auto peer = std::make_unique<RawPeer>(server_->port());
    // The greeting is one line with no blank line after it, so it is read up to its line end and
    // not as a message.
    EXPECT_EQ(peer->ReadUntil("\r\n"), kGreeting);
    peer->Write("Action: Login\r\nUsername: admin\r\nSecret: s3cret\r\nActionID: l\r\n" +
                std::string(extra) + "\r\n");
    EXPECT_EQ(peer->ReadMessages(1),
              "Response: Success\r\nActionID: l\r\nMessage: Authentication accepted\r\n\r\n");
    return peer;
  }

  Options options_;
  // Null until Start has run.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, GreetsRefusesActionsBeforeLoginThenLogsIn) {
  Start();
  RawPeer peer(server_->port());
  EXPECT_EQ(peer.ReadUntil("\r\n"), "Asterisk Call Manager/9.0.0\r\n");
  peer.Write("Action: Ping\r\nActionID: early\r\n\r\n");
  EXPECT_EQ(peer.ReadMessages(1),
            "Response: Error\r\nActionID: early\r\nMessage: Permission denied\r\n\r\n");
  // This login carries no ActionID, so the expected reply has no such header either.
  peer.Write("action: login\nusername: admin\nsecret: s3cret\n\n");  // any case, LF only
  EXPECT_EQ(peer.ReadMessages(1), "Response: Success\r\nMessage: Authentication accepted\r\n\r\n");
  EXPECT_THAT(peer.ReadMessages(1), StartsWith("Event: FullyBooted\r\nPrivilege: system,all\r\n"));
  // No space follows the colons here; the values must still be parsed, as the echoed p1 shows.
  peer.Write("Action:Ping\r\nActionID:p1\r\n\r\n");
  std::string pong = peer.ReadMessages(1);
  EXPECT_THAT(pong, StartsWith("Response: Success\r\nActionID: p1\r\nPing: Pong\r\nTimestamp: "));
  EXPECT_TRUE(server_->WaitForLoggedIn(1, seconds(20)));
}

TEST_F(ServerTest, RefusedLoginAnswersAfterThePauseThenCloses) {
  Start();
  RawPeer peer(server_->port());
  peer.ReadUntil("\r\n");
  // Taken before the write, so the measured time covers the whole pause and cannot come out
  // shorter than it.
  auto sent = Clock::now();
  peer.Write("Action: Login\r\nUsername: admin\r\nSecret: wrong\r\nActionID: bad\r\n\r\n");
  EXPECT_EQ(peer.ReadMessages(1),
            "Response: Error\r\nActionID: bad\r\nMessage: Authentication failed\r\n\r\n");
  EXPECT_GE(Clock::now() - sent, milliseconds(300));
  EXPECT_TRUE(peer.WaitEof());
  EXPECT_EQ(server_->LoginAttempts(), 1u);
}

// The list answers, byte for byte as the real PBX gave them.
TEST_F(ServerTest, ListAnswersMatchTheCaptures) {
  auto actions = Fixture("07-actions-events-on.rx");
  auto empty = Fixture("03-coreshowchannels-empty.response");
  // FAIL returns from the test, so the optionals are not dereferenced when empty.
  if (!actions || !empty) FAIL() << "fixture missing from tests/fixtures/ami";
  Start();
  auto peer = LoggedIn("Events: off\r\n");
  // On the wire the pattern is /^(PJ)?SIP\/2111-.*$/. With no channels set it matches nothing, and
  // the answer is still a list: the response and a completion event, hence two messages.
  peer->Write(
      "Action: Hangup\r\nActionID: hangup-regex-nomatch\r\n"
      "Channel: /^(PJ)?SIP\\/2111-.*$/\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(2), CapturedAnswer(*actions, "hangup-regex-nomatch", true));
  peer->Write("Action: CoreShowChannels\r\nActionID: csc-empty\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(2), *empty);
  // A plain channel name, unlike a pattern, gets a single error and no list when nothing matches.
  peer->Write("Action: Hangup\r\nActionID: hangup-nosuch\r\nChannel: SIP/2111-00000001\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(1), CapturedAnswer(*actions, "hangup-nosuch", false));
  peer->Write("Action: FooBar\r\nActionID: unknown-action\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(1), CapturedAnswer(*actions, "unknown-action", false));
}

TEST_F(ServerTest, ChannelsFeedCoreShowChannelsHangupAndRedirect) {
  Start();
  // Two channels that differ in extension, so that the 2111 pattern further down hangs up one and
  // leaves the other.
  server_->SetChannels(
      {{.name = "PJSIP/2401-0000002a", .caller_id_num = "2401", .connected_line_num = "2311"},
       {.name = "PJSIP/2111-00000001"}});
  // With events off, nothing but answers arrives, so the message counts below are exact.
  auto peer = LoggedIn("Events: off\r\n");
  peer->Write("Action: CoreShowChannels\r\nActionID: c\r\n\r\n");
  // Four messages: the response, one event for each of the two channels, and the completion.
  std::string list = peer->ReadMessages(4);
  EXPECT_THAT(list, StartsWith("Response: Success\r\nActionID: c\r\nEventList: start\r\n"
                               "Message: Channels will follow\r\n\r\n"
                               "Event: CoreShowChannel\r\nActionID: c\r\n"
                               "Channel: PJSIP/2401-0000002a\r\n"));
  EXPECT_THAT(list, HasSubstr("ConnectedLineNum: 2311\r\n"));
  EXPECT_THAT(list, HasSubstr("Event: CoreShowChannelsComplete\r\nActionID: c\r\n"
                              "EventList: Complete\r\nListItems: 2\r\n\r\n"));
  peer->Write("Action: Redirect\r\nActionID: r\r\nChannel: PJSIP/2401-0000002a\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(1),
            "Response: Success\r\nActionID: r\r\nMessage: Redirect successful\r\n\r\n");
  // The optional PJ in the pattern lets it match PJSIP/2111-00000001. The reply is three messages:
  // the response, one hung-up channel and the completion with ListItems 1.
  peer->Write("Action: hangup\r\nActionID: h\r\nChannel: /^(PJ)?SIP\\/2111-.*$/\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(3),
            "Response: Success\r\nActionID: h\r\nEventList: start\r\n"
            "Message: Channels hung up will follow\r\n\r\n"
            "Event: ChannelHungup\r\nChannel: PJSIP/2111-00000001\r\nActionID: h\r\n\r\n"
            "Event: ChannelsHungupListComplete\r\nActionID: h\r\nEventList: Complete\r\n"
            "ListItems: 1\r\n\r\n");
  // Hangup takes the channel out of the server's own list, so one of the two is left, and the
  // redirected one is still there.
  EXPECT_EQ(server_->Channels().size(), 1u);
  // Redirect compares names as they stand: the SIP spelling was not in the list, and the error
  // repeats it.
  peer->Write("Action: Redirect\r\nActionID: r2\r\nChannel: SIP/2111-00000001\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(1),
            "Response: Error\r\nActionID: r2\r\n"
            "Message: Channel does not exist: SIP/2111-00000001\r\n\r\n");
}

// ExtensionStateList as the real PBX answers it, and the hints' states,
// the bridges and their members following the channels.
TEST_F(ServerTest, StateListsFollowTheHintsAndChannels) {
  auto captured = Fixture("06-extensionstatus-2401.rx");
  ASSERT_TRUE(captured) << "tests/fixtures/ami/06-extensionstatus-2401.rx missing";
  Start();
  server_->SetHints({{.exten = "2311", .device = "Custom:2311"},
                     {.exten = "2401", .device = "Custom:2401"},
                     {.exten = "2402", .device = "Custom:2402"}});
  auto peer = LoggedIn("Events: off\r\n");
  peer->Write("Action: ExtensionStateList\r\nActionID: esl-1\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(5), CapturedAnswer(*captured, "esl-1", true));

  // SetHints replaces the earlier hints: three are set again and the next list is again five
  // messages, not eight. A hint with no device is reported as PJSIP/ and its extension.
  server_->SetHints({{.exten = "2401"}, {.exten = "2402", .available = false}, {.exten = "2403"}});
  // The first two channels share bridge b-1, while the third is in a queue with no bridge. A
  // channel counts for a hint by its device: PJSIP/2401-00000007 puts PJSIP/2401 in use. The 2403
  // channel does the same without being bridged, and 2402, marked not available, reports status 4.
  server_->SetChannels(
      {{.name = "PJSIP/2401-00000007",
        .caller_id_num = "2401",
        .connected_line_num = "2311",
        .bridge_id = "b-1"},
       {.name = "PJSIP/2311-00000008",
        .caller_id_num = "2311",
        .connected_line_num = "2401",
        .bridge_id = "b-1"},
       {.name = "PJSIP/2403-00000009", .caller_id_num = "2403", .application = "Queue"}});
  peer->Write("Action: ExtensionStateList\r\nActionID: e\r\n\r\n");
  const std::string states = peer->ReadMessages(5);
  EXPECT_THAT(states, HasSubstr("Exten: 2401\r\nContext: default\r\nHint: PJSIP/2401\r\n"
                                "Status: 1\r\nStatusText: InUse\r\n"));
  EXPECT_THAT(states, HasSubstr("Exten: 2402\r\nContext: default\r\nHint: PJSIP/2402\r\n"
                                "Status: 4\r\nStatusText: Unavailable\r\n"));
  EXPECT_THAT(states, HasSubstr("Exten: 2403\r\nContext: default\r\nHint: PJSIP/2403\r\n"
                                "Status: 1\r\nStatusText: InUse\r\n"));

  peer->Write("Action: BridgeList\r\nActionID: bl\r\n\r\n");
  // Three messages: the response, one bridge and the completion. Two channels with the same
  // bridge_id make one bridge, and the channel without one adds none.
  const std::string bridges = peer->ReadMessages(3);
  EXPECT_THAT(bridges, StartsWith("Response: Success\r\nActionID: bl\r\nEventList: start\r\n"
                                  "Message: Bridge listing will follow\r\n\r\n"
                                  "Event: BridgeListItem\r\nBridgeUniqueid: b-1\r\n"
                                  "BridgeType: basic\r\n"));
  EXPECT_THAT(bridges, HasSubstr("BridgeNumChannels: 2\r\n"));
  EXPECT_THAT(bridges, HasSubstr("Event: BridgeListComplete\r\nActionID: bl\r\n"
                                 "EventList: Complete\r\nListItems: 1\r\n\r\n"));
  peer->Write("Action: BridgeInfo\r\nActionID: bi\r\nBridgeUniqueid: b-1\r\n\r\n");
  const std::string members = peer->ReadMessages(4);
  EXPECT_THAT(members, HasSubstr("Event: BridgeInfoChannel\r\nChannel: PJSIP/2401-00000007\r\n"));
  EXPECT_THAT(members, HasSubstr("Event: BridgeInfoChannel\r\nChannel: PJSIP/2311-00000008\r\n"));
  EXPECT_THAT(members, HasSubstr("Event: BridgeInfoComplete\r\nActionID: bi\r\n"
                                 "EventList: Complete\r\nListItems: 2\r\n"
                                 "BridgeUniqueid: b-1\r\n"));
  peer->Write("Action: BridgeInfo\r\nActionID: bx\r\nBridgeUniqueid: nope\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(1),
            "Response: Error\r\nActionID: bx\r\nMessage: Bridge nope not found\r\n\r\n");
}

TEST_F(ServerTest, ScriptedAnswers) {
  Start();
  auto peer = LoggedIn("Events: off\r\n");
  // Given in lower case but applied to "Originate", since answers are looked up without regard to
  // case.
  server_->SetAnswer("originate", {.kind = Answer::Kind::kError, .message = "Originate failed"});
  peer->Write("Action: Originate\r\nActionID: o1\r\nChannel: Local/0502\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(1),
            "Response: Error\r\nActionID: o1\r\nMessage: Originate failed\r\n\r\n");

  // Replaces the error set above. The kind is left at kDefault, so the usual success comes back,
  // only later.
  server_->SetAnswer("Originate", {.delay = milliseconds(300)});
  auto sent = Clock::now();
  peer->Write("Action: Originate\r\nActionID: o2\r\nChannel: Local/0500\r\n\r\n");
  EXPECT_EQ(peer->ReadMessages(1),
            "Response: Success\r\nActionID: o2\r\nMessage: Originate successfully queued\r\n\r\n");
  EXPECT_GE(Clock::now() - sent, milliseconds(300));

  server_->SetAnswer("Ping", {.kind = Answer::Kind::kNone});
  // Both actions go in one write. Had Ping been answered, its reply would be read first; getting
  // the answer to "after" shows that the session skipped it and read on. That answer is an error
  // because there is no channel X.
  peer->Write(
      "Action: Ping\r\nActionID: silent\r\n\r\nAction: Redirect\r\nActionID: after\r\n"
      "Channel: X\r\n\r\n");
  EXPECT_THAT(peer->ReadMessages(1), StartsWith("Response: Error\r\nActionID: after\r\n"));
}

TEST_F(ServerTest, RecordsActionsWithTheSecretMasked) {
  options_.actions_log = ::testing::TempDir() + "/pbxsim-actions.log";
  // The whole file is compared below, so text left by an earlier run must not be in it.
  std::filesystem::remove(options_.actions_log);
  Start();
  auto peer = LoggedIn();
  peer->Write(
      "Action: Originate\r\nChannel: Local/0500\r\nVariable: a=1\r\nVariable: b=2\r\n"
      "ActionID: o\r\n\r\n");
  // Login is recorded as well, which makes two actions and puts Originate at index 1.
  ASSERT_TRUE(server_->WaitForActions(2, seconds(20)));
  auto actions = server_->Actions();
  // Repeated headers are kept apart and in the order sent; the lines are stored without their line
  // ends.
  EXPECT_EQ(actions[1].lines,
            (std::vector<std::string>{"Action: Originate", "Channel: Local/0500", "Variable: a=1",
                                      "Variable: b=2", "ActionID: o"}));
  std::ifstream in(options_.actions_log);
  std::stringstream text;
  text << in.rdbuf();
  // The log uses bare LF with a blank line after each action. The mask is eight asterisks although
  // the secret has six characters.
  EXPECT_EQ(
      text.str(),
      "Action: Login\nUsername: admin\nSecret: ********\nActionID: l\n\n"
      "Action: Originate\nChannel: Local/0500\nVariable: a=1\nVariable: b=2\nActionID: o\n\n");
}

TEST_F(ServerTest, EventsGoToLoggedInSessionsThatTakeEvents) {
  options_.login_events = "Event: Scripted\r\nPrivilege: system,all\r\n\r\n";
  Start();
  auto on = LoggedIn();
  // Takes FullyBooted and the scripted login event, so that the next read starts at the emitted
  // one.
  EXPECT_THAT(on->ReadMessages(2), HasSubstr("Event: Scripted\r\n"));
  auto off = LoggedIn("Events: off\r\n");
  // Connected and greeted but not logged in, so it must not be counted by Emit.
  RawPeer anonymous(server_->port());
  anonymous.ReadUntil("\r\n");
  // The text mixes LF and CR LF and lacks the closing blank line; the session receives it with CR
  // LF throughout and properly ended. Of the three connections only `on` qualifies, hence 1.
  EXPECT_EQ(server_->Emit("Event: UserEvent\nUserEvent: SetDND\r\nState: on\n"), 1u);
  EXPECT_EQ(on->ReadMessages(1), "Event: UserEvent\r\nUserEvent: SetDND\r\nState: on\r\n\r\n");
  // If the event had reached this session, it would be read here ahead of the Ping answer.
  off->Write("Action: Ping\r\nActionID: p\r\n\r\n");
  EXPECT_THAT(off->ReadMessages(1), StartsWith("Response: Success\r\nActionID: p\r\n"));
}

TEST_F(ServerTest, FloodSendsExactlyThatManyRealisticEvents) {
  Start();
  auto peer = LoggedIn("");
  peer->ReadMessages(1);  // FullyBooted
  const size_t n = 5000;
  // Flood returns when all is written, and 5000 events of about 450 bytes are over 2 MB, more than
  // the socket buffers can be counted on to hold. It runs on its own thread so that this one can
  // read meanwhile.
  std::thread flood([&] { EXPECT_EQ(server_->Flood(n), 1u); });
  std::string bytes = peer->ReadMessages(n);
  flood.join();
  EXPECT_NEAR(static_cast<double>(bytes.size()) / n, 450, 50);
  // Events nobody asked for must not look like part of an action's answer.
  EXPECT_EQ(bytes.find("ActionID"), std::string::npos);
  // The next message being the Ping answer shows that no event beyond the 5000 was sent.
  peer->Write("Action: Ping\r\nActionID: after\r\n\r\n");
  EXPECT_THAT(peer->ReadMessages(1), StartsWith("Response: Success\r\nActionID: after\r\n"));
}

TEST_F(ServerTest, DropDownAndUp) {
  Start();
  auto first = LoggedIn();
  server_->Drop();
  EXPECT_TRUE(first->WaitEof());
  // Logging in again straight after Drop shows that listening went on.
  auto second = LoggedIn();
  server_->Down();
  EXPECT_TRUE(second->WaitEof());
  EXPECT_FALSE(RawPeer(server_->port()).connected());
  ASSERT_TRUE(server_->Up().has_value());
  // A full login, not just a connection, shows that the server works again after Up.
  LoggedIn();
  // Down for a while comes back by itself.
  server_->Down(milliseconds(200));
  EXPECT_FALSE(RawPeer(server_->port()).connected());
  // Polls with fresh connections, each refused until the listener is back. The limit is far above
  // the 200 ms so that a slow machine does not fail the test.
  auto deadline = Clock::now() + seconds(20);
  bool back = false;
  while (!back && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    back = RawPeer(server_->port()).connected();
  }
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace pbxsim
