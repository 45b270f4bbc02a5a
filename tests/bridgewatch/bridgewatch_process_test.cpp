// The real bridgewatch program with its two peers: the PBX simulator drives
// the bridges of a captured call and drops the connection mid-call, and the
// STC simulator program is the console peer on 127.0.0.1:10601. Each case
// runs in a private network namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/site.h"
#include "tests/support/mariadb_server.h"

namespace {

using e2e::Daemon;
using e2e::StcSim;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kBridge[] = "18c97e1f-6263-4497-a270-ed5acff6b205";

// The event blocks of a captured call, exactly as the PBX sent them.
std::vector<std::string> CapturedCall() {
  std::ifstream in(testsupport::SourceDir() + "/tests/fixtures/ami/04-call-2401-2311.events",
                   std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::vector<std::string> blocks;
  for (size_t start = 0, end; (end = text.find("\r\n\r\n", start)) != text.npos; start = end + 4) {
    blocks.push_back(text.substr(start, end + 4 - start));
  }
  return blocks;
}

size_t FirstWith(const std::vector<std::string>& blocks, std::string_view text) {
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].find(text) != std::string::npos) return i;
  }
  return blocks.size();
}

// An event that bridgewatch always logs ("status map[...]"): once its line
// is there, every event sent before it has been handled.
std::string Marker(int n) {
  return e2e::EventText({{"Event", "QueueCallerJoin"},
                         {"Queue", "support"},
                         {"CallerIDNum", "marker-" + std::to_string(n)}});
}

std::string BridgeEvent(std::string_view event, std::string_view bridge, std::string_view channel,
                        std::string_view type = "basic", std::string_view name = "2402") {
  return e2e::EventText({{"Event", std::string(event)},
                         {"BridgeUniqueid", std::string(bridge)},
                         {"BridgeType", std::string(type)},
                         {"Channel", std::string(channel)},
                         {"CallerIDNum", "2402"},
                         {"CallerIDName", std::string(name)}});
}

// Seconds since the simulator started, of each output line that holds
// `needle` (the simulator runs with --time).
std::vector<double> TimesOf(const std::string& output, std::string_view needle) {
  std::vector<double> times;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) == std::string::npos) continue;
    double t = 0;
    std::from_chars(line.data(), line.data() + line.find(' '), t);
    times.push_back(t);
  }
  return times;
}

class BridgewatchProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
    pbx_ = e2e::StartPbx();
    ASSERT_TRUE(pbx_);
    ASSERT_TRUE(console_.Ready()) << console_.Output();
    bridgewatch_.Start();
    ASSERT_TRUE(bridgewatch_.WaitStderr("ami callback")) << bridgewatch_.Stderr();
    ASSERT_TRUE(console_.WaitOutput("connected peer=127.0.0.1:10201")) << console_.Output();
  }

  void TearDown() override {
    auto status = bridgewatch_.Terminate();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0");
    // The process may end before its last line is collected.
    EXPECT_TRUE(bridgewatch_.process().WaitForStderr("msg=Exiting", 5s)) << bridgewatch_.Stderr();
  }

  // Sends `events`, then a marker, and waits until the marker is logged.
  void Handled(const std::vector<std::string>& events) {
    for (const auto& e : events) ASSERT_EQ(pbx_->Emit(e), 1u) << e;
    ASSERT_EQ(pbx_->Emit(Marker(++markers_)), 1u);
    ASSERT_TRUE(bridgewatch_.WaitStderr("CallerIDNum:marker-" + std::to_string(markers_)))
        << bridgewatch_.Stderr();
  }
  void HandledRaw(const std::vector<std::string>& blocks) {
    for (const auto& b : blocks) ASSERT_EQ(pbx_->EmitRaw(b), 1u);
    Handled({});
  }

  size_t Warnings(std::string_view event, std::string_view bridge) const {
    return bridgewatch_.CountStderr(std::string(event) + " " +
                                    (event == "BridgeEnter" ? "add" : "remove") +
                                    " failure id: " + std::string(bridge) + " on load");
  }

  std::unique_ptr<pbxsim::Server> pbx_;
  StcSim console_{StcSim::Role::kConsole, {"--time"}};
  Daemon bridgewatch_{e2e::BridgewatchPath()};
  int markers_ = 0;
};

TEST_F(BridgewatchProcess, RegistryFollowsBridgesAndStartsEmptyAfterReconnection) {
  const std::vector<std::string> call = CapturedCall();
  const size_t first_leave = FirstWith(call, "Event: BridgeLeave");
  ASSERT_LT(first_leave, call.size()) << "fixture not found or without bridges";

  // A whole captured call: created, entered twice, left twice, destroyed.
  HandledRaw(call);
  EXPECT_THAT(bridgewatch_.Stderr(), Not(HasSubstr("failure id:")));
  // Destroyed: leaving it now is a bridge it does not know.
  Handled({BridgeEvent("BridgeLeave", kBridge, "Local/2311@icp-00000001;1")});
  EXPECT_EQ(Warnings("BridgeLeave", kBridge), 1u);
  Handled({BridgeEvent("BridgeEnter", "never-created", "PJSIP/2402-00000001")});
  EXPECT_EQ(Warnings("BridgeEnter", "never-created"), 1u);

  // Only basic bridges, and not conferences, are looked at.
  Handled({BridgeEvent("BridgeEnter", "holding-1", "PJSIP/2402-00000002", "holding"),
           BridgeEvent("BridgeEnter", "basic-conf", "PJSIP/2402-00000003", "basic", "conference"),
           BridgeEvent("BridgeLeave", "BASIC-1", "PJSIP/2402-00000004", "Basic")});
  EXPECT_THAT(bridgewatch_.Stderr(), Not(HasSubstr("holding-1")));
  EXPECT_THAT(bridgewatch_.Stderr(), Not(HasSubstr("basic-conf")));
  EXPECT_THAT(bridgewatch_.Stderr(), Not(HasSubstr("BASIC-1")));

  // The same call again, up to the moment both channels are bridged; then
  // the PBX drops the connection.
  HandledRaw({call.begin(), call.begin() + static_cast<long>(first_leave)});
  const size_t leaves_before = Warnings("BridgeLeave", kBridge);
  pbx_->Drop();
  ASSERT_TRUE(bridgewatch_.WaitStderr("ami connect on Network Disconnect Error"))
      << bridgewatch_.Stderr();
  // The Error line follows the Info line: it may not be read in yet.
  EXPECT_TRUE(
      bridgewatch_.WaitStderr("level=error msg=\"ami connect failure [Network Disconnect Error]\""))
      << bridgewatch_.Stderr();
  ASSERT_TRUE(bridgewatch_.WaitStderr("msg=\"ami callback\"", 2, 20s)) << bridgewatch_.Stderr();
  EXPECT_EQ(bridgewatch_.CountStderr("msg=\"ami connect on Connect OK\""), 2u);

  // After the new login the registry is empty: both members leaving the
  // bridge from before the loss are warned about, and its end is silent.
  HandledRaw({call.begin() + static_cast<long>(first_leave), call.end()});
  EXPECT_EQ(Warnings("BridgeLeave", kBridge), leaves_before + 2);
  EXPECT_EQ(Warnings("BridgeEnter", kBridge), 0u);

  // New bridges register as before.
  Handled({BridgeEvent("BridgeCreate", "after-1", ""),
           BridgeEvent("BridgeEnter", "after-1", "PJSIP/2402-00000005"),
           BridgeEvent("BridgeLeave", "after-1", "PJSIP/2402-00000005"),
           BridgeEvent("BridgeDestroy", "after-1", "")});
  EXPECT_THAT(bridgewatch_.Stderr(), Not(HasSubstr("after-1")));

  // Each warning is a Warn line through the entry template.
  EXPECT_THAT(bridgewatch_.Stderr(),
              HasSubstr("level=warning msg=\"BridgeLeave remove failure id: " +
                        std::string(kBridge) + " on load\""));
}

// SIGTERM closes the console link from bridgewatch's side, so its end of
// the link waits out TIME-WAIT on port 10201; started again at once, it
// connects from that port all the same.
TEST_F(BridgewatchProcess, RestartAtOnceConnectsFromItsPortInTimeWait) {
  auto status = bridgewatch_.Terminate();
  ASSERT_TRUE(status) << "still running";
  ASSERT_EQ(testproc::DescribeStatus(*status), "exit 0");
  ASSERT_TRUE(console_.WaitOutput("disconnected peer=127.0.0.1:10201")) << console_.Output();
  ASSERT_TRUE(
      e2e::WaitUntil([] { return e2e::TcpSocketTo("127.0.0.1", 10601, e2e::kTcpTimeWait); }, 5s))
      << "no TIME-WAIT left by the first run";

  bridgewatch_.Start();
  ASSERT_TRUE(console_.WaitOutput(" connected peer=127.0.0.1:10201", 2)) << bridgewatch_.Stdout();
  EXPECT_THAT(bridgewatch_.Stdout(), Not(HasSubstr("Connect err:")));
  ASSERT_TRUE(bridgewatch_.WaitStderr("ami callback")) << bridgewatch_.Stderr();
}

TEST_F(BridgewatchProcess, ConsoleLinkSelfTestHeartbeatsAndLinesBothWays) {
  // The self-test comes first, before the link exists.
  EXPECT_THAT(bridgewatch_.Stdout(),
              StartsWith("Encoded: 7F8E9D01020300040102030400FE\n"
                         "Decoded: &{StartBytes:[127 142 157] SourceID:1 DestinationID:2 "
                         "MessageID:3 DataLength:4 Data:[1 2 3 4] Checksum:0 EndByte:254}\n"));

  // Lines typed on standard input reach the peer with a line feed only.
  bridgewatch_.process().WriteStdin("hello console\r\n\nsecond line\n");
  ASSERT_TRUE(console_.WaitOutput("recv line text=\"second line\"")) << console_.Output();
  const std::string out = console_.Output();
  const size_t hello = out.find("recv line text=\"hello console\"");
  const size_t empty = out.find("recv line text=\"\"");
  ASSERT_NE(hello, std::string::npos) << out;
  ASSERT_NE(empty, std::string::npos) << out;
  EXPECT_LT(hello, empty);
  EXPECT_LT(empty, out.find("recv line text=\"second line\""));

  // What the peer sends is printed raw.
  console_.Type("from the peer");
  ASSERT_TRUE(bridgewatch_.WaitStdout("Received from server: from the peer\n"))
      << bridgewatch_.Stdout();

  // The same heartbeat every 2 seconds, the first 2 seconds after connecting.
  ASSERT_TRUE(console_.WaitOutput("recv console-heartbeat", 3, 10s)) << console_.Output();
  const std::string beats = console_.Output();
  EXPECT_EQ(e2e::Occurrences(beats, "recv console-heartbeat bytes=7F8E9D02010100040100000007FE"),
            e2e::Occurrences(beats, "recv console-heartbeat"));
  auto connected = TimesOf(beats, "connected peer=");
  auto times = TimesOf(beats, "recv console-heartbeat");
  ASSERT_EQ(connected.size(), 1u);
  ASSERT_GE(times.size(), 3u);
  // Beats follow a fixed schedule from the connection on: never early, and
  // a late one does not shift the ones after it.
  for (size_t i = 0; i < times.size(); ++i) {
    double due = 2.0 * static_cast<double>(i + 1);
    EXPECT_GE(times[i] - connected[0], due - 0.3) << "beat " << i + 1;
    EXPECT_LE(times[i] - connected[0], due + 1.0) << "beat " << i + 1;
  }
}

// asteriskAMIAuth: md5 logs in by challenge, so no action carries the
// secret; a kind the daemon does not know logs in nowhere, rather than fall
// back to sending the secret in clear.
TEST(BridgewatchAmiAuth, Md5KeepsTheSecretOffTheWireAndAnUnknownKindLogsInNowhere) {
  ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  StcSim console{StcSim::Role::kConsole};
  ASSERT_TRUE(console.Ready()) << console.Output();

  Daemon md5(e2e::BridgewatchPath(), e2e::SiteConfig() + "asteriskAMIAuth: md5\n");
  md5.Start();
  ASSERT_TRUE(md5.WaitStderr("ami callback")) << md5.Stderr();
  const auto actions = pbx->Actions();
  ASSERT_GE(actions.size(), 2u);
  EXPECT_EQ(actions[0].Get("Action"), "Challenge");
  EXPECT_EQ(actions[1].Get("AuthType"), "MD5");
  for (const auto& action : actions) {
    for (const auto& line : action.lines) EXPECT_THAT(line, Not(HasSubstr(e2e::kAmiSecret)));
  }
  ASSERT_TRUE(md5.Terminate());

  const size_t accepted = pbx->AcceptedConnections();
  Daemon unknown(e2e::BridgewatchPath(), e2e::SiteConfig() + "asteriskAMIAuth: sha1\n");
  unknown.Start();
  ASSERT_TRUE(unknown.WaitStderr(
      "asteriskAMIAuth \\\"sha1\\\": neither plain nor md5: the PBX is not logged in to"))
      << unknown.Stderr();
  std::this_thread::sleep_for(500ms);  // the first attempt would come at once
  EXPECT_EQ(pbx->AcceptedConnections(), accepted);
  ASSERT_TRUE(unknown.Terminate());
}

}  // namespace
