// gateway's AMI session and actions against the PBX simulator over
// loopback, started the way the daemon starts them: configuration file,
// the session with the real timings, the shared logger.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/amisession/client_slot.h"
#include "common/amisession/session.h"
#include "common/amisession/test_support.h"
#include "common/config/config.h"
#include "gateway/actions/actions.h"
#include "tools/pbxsim/server.h"

namespace gateway::actions {
namespace {

using amisession::testing::LogCapture;
using amisession::testing::LogLine;
using logging::Level;
using std::chrono::seconds;

// Written to the configuration file and given to the simulator, so the login matches; the start
// test also searches the log for it.
constexpr char kSecret[] = "pbx-test-secret";

// One PBX and one session for the whole program, as in the daemon.
class PbxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pbxsim::Options options;
    options.port = 0;
    options.secret = kSecret;
    pbx_ = new pbxsim::Server(options);
    ASSERT_TRUE(pbx_->Start());
    config_path_ = "/tmp/gateway_pbx_test_" + std::to_string(::getpid()) + ".yaml";
    std::ofstream(config_path_) << "asteriskAMIHost: 127.0.0.1\n"
                                << "asteriskAMIPort: " << pbx_->port() << "\n"
                                << "asteriskAMIUser: admin\n"
                                << "asteriskAMISecret: " << kSecret << "\n";
    configs::ConfigPath() = config_path_;
    configs::DecodeConfig(logging::ProcessLogger());
    ASSERT_NE(configs::AppConfig(), nullptr);

    start_log_ = new LogCapture;
    slot_ = new amisession::ClientSlot;
    actions_ = new Actions(*slot_, *new health::DaemonState, logging::ProcessLogger());
    amisession::SessionPlugs plugs;
    plugs.handle = [](ami::Message&) {};
    plugs.callback = [] { logging::ProcessLogger().Info("ami callback"); };
    plugs.slot = slot_;
    // Kept for the whole run: the slot and the actions use it.
    client_ =
        amisession::StartSession(*configs::AppConfig(), logging::ProcessLogger(), std::move(plugs))
            .release();
    ASSERT_TRUE(start_log_->WaitForCount({Level::Info, "ami callback"}, 1));
    start_lines_ = start_log_->Lines();
    delete start_log_;
  }

  // Removes only the file. The server, slot and actions are not deleted here and outlive the
  // suite.
  static void TearDownTestSuite() { std::remove(config_path_.c_str()); }

  // The actions the PBX got after `from`, Login included.
  static std::vector<pbxsim::ActionBlock> ActionsSince(size_t from) {
    // One copy serves both iterators, as two calls would give iterators into different vectors.
    // The clamp turns a `from` beyond the end into an empty list.
    auto all = pbx_->Actions();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  static inline pbxsim::Server* pbx_ = nullptr;
  static inline ami::Client* client_ = nullptr;
  static inline amisession::ClientSlot* slot_ = nullptr;
  static inline Actions* actions_ = nullptr;
  static inline std::string config_path_;
  static inline LogCapture* start_log_ = nullptr;
  static inline std::vector<LogLine> start_lines_;
};

// The first two and the last two start lines are compared exactly; lines between them are allowed.
// The secret must be missing from every line, not just from the settings line.
TEST_F(PbxTest, StartLogsTheSettingsWithoutTheSecretAndRunsTheCallbackOnLogin) {
  ASSERT_GE(start_lines_.size(), 4u);
  EXPECT_EQ(start_lines_[0], (LogLine{Level::Info, "Start AMI"}));
  EXPECT_EQ(
      start_lines_[1],
      (LogLine{Level::Info, "ami setting: {Host:127.0.0.1 Port:" + std::to_string(pbx_->port()) +
                                " Username:admin Secret:****** LogLevel:2}"}));
  std::vector<LogLine> tail(start_lines_.end() - 2, start_lines_.end());
  EXPECT_EQ(tail, (std::vector<LogLine>{{Level::Info, "ami connect on Connect OK"},
                                        {Level::Info, "ami callback"}}));
  for (const LogLine& line : start_lines_)
    EXPECT_THAT(line.message, ::testing::Not(::testing::HasSubstr(kSecret)));
  EXPECT_NE(slot_->Get(), nullptr);
}

// One Hangup call sends one action whose Channel is a pattern, and the channel of the other
// extension must survive.
TEST_F(PbxTest, HangupOfAnExtensionIsAListAnswerWithoutError) {
  pbx_->SetChannels({{.name = "PJSIP/2111-00000001", .caller_id_num = "2111"},
                     {.name = "PJSIP/2121-00000002", .caller_id_num = "2121"}});
  size_t before = pbx_->Actions().size();
  LogCapture log;
  actions_->Hangup("2111");
  auto sent = ActionsSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("Action"), "hangup");
  // The pattern covers both SIP/2111-... and PJSIP/2111-..., and the dash after the number ends
  // the extension.
  EXPECT_EQ(sent[0].Get("Channel"), "/^(PJ)?SIP\\/2111-.*$/");
  for (const LogLine& line : log.Lines()) EXPECT_NE(line.level, Level::Error) << line.message;
  ASSERT_EQ(pbx_->Channels().size(), 1u);
  EXPECT_EQ(pbx_->Channels()[0].name, "PJSIP/2121-00000002");
}

// The extension ends up inside a regular expression, so its text must not act as a pattern itself
// and a longer number with the same beginning must not match.
TEST_F(PbxTest, AnExtensionHangsUpOnlyItsOwnChannels) {
  pbx_->SetChannels({{.name = "PJSIP/2401-00000001", .caller_id_num = "2401"},
                     {.name = "SIP/2401-00000002", .caller_id_num = "2401"},
                     {.name = "PJSIP/24010-00000003", .caller_id_num = "24010"},
                     {.name = "PJSIP/2402-00000004", .caller_id_num = "2402"}});
  // Read as patterns, ".*" would match all four channels and "240." those of 2401 and 2402; all
  // four must still be there afterwards.
  actions_->Hangup(".*");
  actions_->Hangup("240.");
  EXPECT_EQ(pbx_->Channels().size(), 4u);
  // Both the PJSIP and the SIP channel of 2401 go. 24010 stays, because the pattern wants a dash
  // right after 2401.
  actions_->Hangup("2401");
  auto left = pbx_->Channels();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].name, "PJSIP/24010-00000003");
  EXPECT_EQ(left[1].name, "PJSIP/2402-00000004");
}

// A line break in a target would end the header and start another; such a
// target is refused and nothing reaches the PBX.
TEST_F(PbxTest, ALineBreakInATargetInjectsNothing) {
  size_t before = pbx_->Actions().size();
  LogCapture log;
  actions_->Hangup("2111\r\nAction: Originate\r\nChannel: Local/0500");
  actions_->Hangup("2111-\nAction: Originate");
  actions_->ChanSpy("PACU\r\n\r\nAction: Originate", "2401", false, false);
  EXPECT_TRUE(!actions_->Redirect("PJSIP/2401-1\r\nContext: evil", "2311", "default"));
  actions_->Hangup("2121");  // a clean one, to know the PBX has read all there was
  ASSERT_TRUE(pbx_->WaitForActions(before + 1, std::chrono::milliseconds(10000)));
  auto sent = ActionsSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("Channel"), "/^(PJ)?SIP\\/2121-.*$/");
  size_t refused = 0;
  for (const LogLine& line : log.Lines()) {
    if (line.level == Level::Warn && line.message.starts_with("action refused: ")) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 4u);
}

// First the headers of an accepted playback, then a scripted refusal whose Message must come back
// as the error text.
TEST_F(PbxTest, PlaybackIsOriginatedAndARefusalReturnsItsMessage) {
  size_t before = pbx_->Actions().size();
  EXPECT_TRUE(actions_->PlaybackPacu("station1.wav", 2, 5, "STN"));
  auto sent = ActionsSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("Action"), "Originate");
  EXPECT_EQ(sent[0].Get("Channel"), "Local/0500");
  EXPECT_EQ(sent[0].Get("Exten"), "000");
  EXPECT_EQ(sent[0].Get("Context"), "broadcast-playfile");
  EXPECT_EQ(sent[0].Get("Priority"), "1");
  EXPECT_EQ(sent[0].Get("CallerID"), "STN");
  EXPECT_EQ(sent[0].Get("Variable"), "count=2,filename=station1,delay=5");

  pbxsim::Answer refusal;
  refusal.kind = pbxsim::Answer::Kind::kError;
  refusal.message = "Extension does not exist.";
  pbx_->SetAnswer("Originate", refusal);
  errors::Status refused = actions_->PlaybackPacu("station1.wav", 2, 5, "STN");
  // Reset before the assertions: a failing ASSERT leaves the test at once, and the shared PBX
  // would go on refusing Originate in later tests.
  pbx_->ResetAnswers();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Extension does not exist.");
}

// Given an extension instead of a channel, Redirect first lists the channels and then moves the
// one whose connected line is that extension. Here 2401 talks to 2311, so PJSIP/2311-00000008 goes
// to 0300, while 2401 appears as the caller ID.
TEST_F(PbxTest, RedirectOfAnExtensionMovesTheFarEndOfItsCall) {
  pbx_->SetChannels(
      {{.name = "PJSIP/2401-00000007", .caller_id_num = "2401", .connected_line_num = "2311"},
       {.name = "PJSIP/2311-00000008", .caller_id_num = "2311", .connected_line_num = "2401"}});
  size_t before = pbx_->Actions().size();
  LogCapture log;
  EXPECT_TRUE(actions_->Redirect("2401", "0300", "default"));
  auto sent = ActionsSince(before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Get("Action"), "CoreShowChannels");
  EXPECT_EQ(sent[1].Get("Action"), "Redirect");
  EXPECT_EQ(sent[1].Get("Channel"), "PJSIP/2311-00000008");
  EXPECT_EQ(sent[1].Get("Exten"), "0300");
  EXPECT_EQ(sent[1].Get("Context"), "default");
  EXPECT_EQ(sent[1].Get("Priority"), "1");
  EXPECT_EQ(sent[1].Get("async"), "true");
  EXPECT_EQ(sent[1].Get("CallerID"), "2401");
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // The ActionID differs between runs, so only the text before and after it is compared.
  EXPECT_THAT(lines.back().message, ::testing::StartsWith("map[ActionID:"));
  EXPECT_THAT(lines.back().message,
              ::testing::EndsWith(" Message:Redirect successful Response:Success]"));

  // Without channels there is no far end to move: the listing is still sent, but no Redirect
  // follows, which leaves one action.
  pbx_->SetChannels({});
  before = pbx_->Actions().size();
  errors::Status none = actions_->Redirect("2401", "0300", "default");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not found channel");
  EXPECT_EQ(ActionsSince(before).size(), 1u);
}

// The second argument is the extension that gets called and also the caller ID; the first is the
// endpoint to listen to, which leads the Data header ahead of the options.
TEST_F(PbxTest, ChanSpyOriginatesTheSpyApplication) {
  size_t before = pbx_->Actions().size();
  actions_->ChanSpy("PACU", "2401", true, true);
  auto sent = ActionsSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("Application"), "ChanSpy");
  EXPECT_EQ(sent[0].Get("Async"), "true");
  EXPECT_EQ(sent[0].Get("Channel"), "PJSIP/2401");
  EXPECT_EQ(sent[0].Get("Data"), "PJSIP/PACU,q,E,w,B");
  EXPECT_EQ(sent[0].Get("CallerID"), "2401");
}

}  // namespace
}  // namespace gateway::actions
