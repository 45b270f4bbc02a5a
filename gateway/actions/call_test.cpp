#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/amisession/test_support.h"
#include "gateway/actions/actions.h"

namespace gateway::actions {
namespace {

using amisession::testing::FakeSender;
using amisession::testing::Headers;
using amisession::testing::LogCapture;
using amisession::testing::LogLine;
using logging::Level;
using HeaderMap = std::map<std::string, std::string>;

// The send itself fails, so Actions gets an error and no reply; Answering below covers a PBX that
// did reply, even with a refusal. Only the pointer is captured, so text must outlive the answer;
// the callers pass string literals.
FakeSender::Answer Failing(const char* text) {
  return [text](const ami::Message&) -> errors::Result<ami::Reply> { return errors::Fail(text); };
}

// Gives a reply whatever its Response header says. Hangup and Redirect test only whether Send
// returned a reply, so an answer of "Error" built here still takes their success path.
FakeSender::Answer Answering(ami::Message response) {
  return [response](const ami::Message&) -> errors::Result<ami::Reply> {
    return ami::Reply{.response = response, .events = {}};
  };
}

// One call on Actions with all it should cause. The call is a function so that the same runner
// serves Hangup and ChanSpy with their different arguments.
struct Case {
  std::string name;
  std::function<void(Actions&)> call;
  // With nullptr the reply is left to FakeSender; the cases that use it expect no error line, so
  // the send has to succeed.
  FakeSender::Answer answer;
  // Compared as a map: the order in which the action lists its headers does not matter, but a
  // missing or additional one fails the case.
  HeaderMap sent;
  // The complete log of the call, so an unexpected extra line fails as well as a missing one.
  std::vector<LogLine> lines;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender pbx(c.answer);
    health::DaemonState state;
    Actions actions(pbx, state, logging::ProcessLogger());
    LogCapture log;
    c.call(actions);
    auto sent = pbx.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Headers(sent[0]), c.sent);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

// In the string itself the two backslashes are one, which stands before the slash: the PBX is sent
// SIP\/2111.
constexpr char kPattern2111[] = "/^(PJ)?SIP\\/2111-.*$/";

TEST(Hangup, SendsTheChannelOrTheExtensionPattern) {
  // The pattern's 17 fixed characters around the extension, one backslash.
  ASSERT_EQ(std::string_view(kPattern2111).size(), 17u + 4u);
  ASSERT_EQ(std::count(std::begin(kPattern2111), std::end(kPattern2111), '\\'), 1);
  RunCases({
      {"extension",
       [](Actions& a) { a.Hangup("2111"); },
       nullptr,
       {{"Action", "hangup"}, {"Channel", kPattern2111}},
       {{Level::Info, "hangup extensions/channel 2111"},
        {Level::Info, "hangup action map[Action:hangup Channel:/^(PJ)?SIP\\/2111-.*$/]"}}},
      {"endpoint name",
       [](Actions& a) { a.Hangup("PACU"); },
       nullptr,
       {{"Action", "hangup"}, {"Channel", "/^(PJ)?SIP\\/PACU-.*$/"}},
       {{Level::Info, "hangup extensions/channel PACU"},
        {Level::Info, "hangup action map[Action:hangup Channel:/^(PJ)?SIP\\/PACU-.*$/]"}}},
      {"channel sent unchanged",
       [](Actions& a) { a.Hangup("PJSIP/2401-0000002a"); },
       nullptr,
       {{"Action", "hangup"}, {"Channel", "PJSIP/2401-0000002a"}},
       {{Level::Info, "hangup extensions/channel PJSIP/2401-0000002a"},
        {Level::Info, "hangup action map[Action:hangup Channel:PJSIP/2401-0000002a]"}}},
      {"send failure logged",
       [](Actions& a) { a.Hangup("2111"); },
       Failing("not connected to asterisk"),
       {{"Action", "hangup"}, {"Channel", kPattern2111}},
       {{Level::Info, "hangup extensions/channel 2111"},
        {Level::Info, "hangup action map[Action:hangup Channel:/^(PJ)?SIP\\/2111-.*$/]"},
        {Level::Error, "Hangup not connected to asterisk"}}},
      {"refusal not noticed",
       [](Actions& a) { a.Hangup("PJSIP/2401-1"); },
       Answering({{"Response", "Error"}, {"Message", "No such channel"}}),
       {{"Action", "hangup"}, {"Channel", "PJSIP/2401-1"}},
       {{Level::Info, "hangup extensions/channel PJSIP/2401-1"},
        {Level::Info, "hangup action map[Action:hangup Channel:PJSIP/2401-1]"}}},
  });
}

// A target of neither shape is refused with a Warn line, unsent: without a
// channel word it is an extension, and an extension holds no "/", nor
// anything a regular expression reads as more than itself.
TEST(Hangup, RefusesATargetOfNeitherShape) {
  for (const char* target : {"IAX2/2401-1", "24|.*"}) {
    SCOPED_TRACE(target);
    FakeSender pbx(nullptr);
    health::DaemonState state;
    Actions actions(pbx, state, logging::ProcessLogger());
    LogCapture log;
    actions.Hangup(target);
    EXPECT_TRUE(pbx.Sent().empty());
    const std::string text(target);
    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{
                  {Level::Info, "hangup extensions/channel " + text},
                  {Level::Warn, "action refused: target " + text + " holds a " +
                                    (text.find('/') != std::string::npos ? "/" : "|")}}));
  }
}

TEST(Hangup, RefusesATargetThatThePbxWouldReadAsAPattern) {
  FakeSender pbx(nullptr);
  health::DaemonState state;
  Actions actions(pbx, state, logging::ProcessLogger());
  LogCapture log;
  actions.Hangup("/^.*SIP.*$/");
  EXPECT_TRUE(pbx.Sent().empty());
  EXPECT_EQ(log.Lines(),
            (std::vector<LogLine>{{Level::Info, "hangup extensions/channel /^.*SIP.*$/"},
                                  {Level::Error, "Hangup refused channel pattern /^.*SIP.*$/"}}));
}

// The headers of a spy call. The channel rung and the caller ID both come from dst, while src
// appears only in data, ahead of the options: src PACU and dst 2401 give Channel PJSIP/2401 and
// Data PJSIP/PACU,q,E.
HeaderMap Spy(std::string channel, std::string data, std::string caller_id) {
  return {{"Action", "Originate"}, {"Application", "ChanSpy"},
          {"Async", "true"},       {"Channel", channel},
          {"Data", data},          {"CallerID", caller_id}};
}

TEST(ChanSpy, SendsAnOriginateOfTheSpyApplication) {
  // The options q and E are in every Data value; w and then B are appended, so both flags together
  // give "q,E,w,B". ChanSpy never asks whether dst is a channel, hence the doubled prefix in
  // PJSIP/PJSIP/2401-1. Its send failure is logged without the method name that Hangup puts in
  // front.
  RunCases({
      {"barge",
       [](Actions& a) { a.ChanSpy("PACU", "2401", false, true); },
       nullptr,
       Spy("PJSIP/2401", "PJSIP/PACU,q,E,B", "2401"),
       {{Level::Info, "chan spy src:PACU dst:2401"},
        {Level::Info,
         "ChanSpy action map[Action:Originate Application:ChanSpy Async:true CallerID:2401 "
         "Channel:PJSIP/2401 Data:PJSIP/PACU,q,E,B]"}}},
      {"listen only",
       [](Actions& a) { a.ChanSpy("PACU", "2401", false, false); },
       nullptr,
       Spy("PJSIP/2401", "PJSIP/PACU,q,E", "2401"),
       {{Level::Info, "chan spy src:PACU dst:2401"},
        {Level::Info,
         "ChanSpy action map[Action:Originate Application:ChanSpy Async:true CallerID:2401 "
         "Channel:PJSIP/2401 Data:PJSIP/PACU,q,E]"}}},
      {"whisper",
       [](Actions& a) { a.ChanSpy("2401", "2311", true, false); },
       nullptr,
       Spy("PJSIP/2311", "PJSIP/2401,q,E,w", "2311"),
       {{Level::Info, "chan spy src:2401 dst:2311"},
        {Level::Info,
         "ChanSpy action map[Action:Originate Application:ChanSpy Async:true CallerID:2311 "
         "Channel:PJSIP/2311 Data:PJSIP/2401,q,E,w]"}}},
      {"whisper and barge in this order",
       [](Actions& a) { a.ChanSpy("2401", "2311", true, true); },
       nullptr,
       Spy("PJSIP/2311", "PJSIP/2401,q,E,w,B", "2311"),
       {{Level::Info, "chan spy src:2401 dst:2311"},
        {Level::Info,
         "ChanSpy action map[Action:Originate Application:ChanSpy Async:true CallerID:2311 "
         "Channel:PJSIP/2311 Data:PJSIP/2401,q,E,w,B]"}}},
      {"a channel as dst is still prefixed",
       [](Actions& a) { a.ChanSpy("PACU", "PJSIP/2401-1", false, false); },
       nullptr,
       Spy("PJSIP/PJSIP/2401-1", "PJSIP/PACU,q,E", "PJSIP/2401-1"),
       {{Level::Info, "chan spy src:PACU dst:PJSIP/2401-1"},
        {Level::Info,
         "ChanSpy action map[Action:Originate Application:ChanSpy Async:true "
         "CallerID:PJSIP/2401-1 Channel:PJSIP/PJSIP/2401-1 Data:PJSIP/PACU,q,E]"}}},
      {"send failure logged as the bare error",
       [](Actions& a) { a.ChanSpy("PACU", "2401", false, false); },
       Failing("wait complete response failure, actionID: 1-2"),
       Spy("PJSIP/2401", "PJSIP/PACU,q,E", "2401"),
       {{Level::Info, "chan spy src:PACU dst:2401"},
        {Level::Info,
         "ChanSpy action map[Action:Originate Application:ChanSpy Async:true CallerID:2401 "
         "Channel:PJSIP/2401 Data:PJSIP/PACU,q,E]"},
        {Level::Error, "wait complete response failure, actionID: 1-2"}}},
  });
}

// Exten and Context are fixed, so a test that compares with this must redirect to 2311 in
// "default". The caller ID varies: "redirect" when src is a channel, the extension itself
// otherwise.
HeaderMap RedirectAction(std::string channel, std::string caller_id) {
  return {{"Action", "Redirect"}, {"Priority", "1"}, {"async", "true"},
          {"Channel", channel},   {"Exten", "2311"}, {"Context", "default"},
          {"CallerID", caller_id}};
}

TEST(Redirect, AChannelIsMovedDirectly) {
  struct RedirectCase {
    std::string name;
    FakeSender::Answer answer;
    std::vector<LogLine> tail;  // after "redirect src" and "redirect map"
    std::optional<std::string> error;
  };
  const RedirectCase cases[] = {
      {"accepted",
       Answering({{"Response", "Success"}, {"ActionID", "x"}, {"Message", "Redirect successful"}}),
       {{Level::Info, "map[ActionID:x Message:Redirect successful Response:Success]"}},
       std::nullopt},
      {"refusal counts as success",
       Answering({{"Response", "Error"}, {"Message", "Channel does not exist: PJSIP/2401-1"}}),
       {{Level::Info, "map[Message:Channel does not exist: PJSIP/2401-1 Response:Error]"}},
       std::nullopt},
      {"send failure",
       Failing("not connected to asterisk"),
       {{Level::Error, "not connected to asterisk"}, {Level::Info, "map[]"}},
       "not connected to asterisk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender pbx(c.answer);
    health::DaemonState state;
    Actions actions(pbx, state, logging::ProcessLogger());
    LogCapture log;
    errors::Status status = actions.Redirect("PJSIP/2401-1", "2311", "default");
    auto sent = pbx.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Headers(sent[0]), RedirectAction("PJSIP/2401-1", "redirect"));
    std::vector<LogLine> want = {
        {Level::Info, "redirect src PJSIP/2401-1 to dst 2311"},
        {Level::Info,
         "redirect map[Action:Redirect CallerID:redirect Channel:PJSIP/2401-1 Context:default "
         "Exten:2311 Priority:1 async:true]"}};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(log.Lines(), want);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), *c.error);
    } else {
      EXPECT_TRUE(status);
    }
  }
}

// One entry of the channel list: caller is the number of the channel's own side, connected the
// number of the other party. GetChannelByExten compares the extension with both.
ami::Message ChannelItem(std::string channel, std::string caller, std::string connected) {
  return {{"Event", "CoreShowChannel"},
          {"ActionID", "a"},
          {"Channel", channel},
          {"CallerIDNum", caller},
          {"ConnectedLineNum", connected}};
}

// Answers by action, since redirecting an extension sends two: the query gets the list, and
// whatever follows gets a plain success. The items are captured by value, so the answer stays
// valid after this function returns.
FakeSender::Answer ChannelList(std::vector<ami::Message> items) {
  return [items](const ami::Message& action) -> errors::Result<ami::Reply> {
    if (action.Get("Action") == "CoreShowChannels") {
      return ami::Reply{.response = {{"Response", "Success"}, {"EventList", "start"}},
                        .events = items};
    }
    return ami::Reply{.response = {{"Response", "Success"}}, .events = {}};
  };
}

TEST(Redirect, AnExtensionIsMovedThroughTheFarEndOfItsCall) {
  FakeSender pbx(ChannelList({ChannelItem("Local/2401@paiu-00000000;1", "2401", "2401"),
                              ChannelItem("Local/2311@icp-00000001;1", "2311", "2401")}));
  health::DaemonState state;
  Actions actions(pbx, state, logging::ProcessLogger());
  LogCapture log;
  EXPECT_TRUE(actions.Redirect("2401", "2311", "default"));
  auto sent = pbx.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Headers(sent[0]), (HeaderMap{{"Action", "CoreShowChannels"}}));
  EXPECT_EQ(Headers(sent[1]), RedirectAction("Local/2311@icp-00000001;1", "2401"));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], (LogLine{Level::Info, "redirect src 2401 to dst 2311"}));
  EXPECT_EQ(lines[1], (LogLine{Level::Info, "GetChannelByExten 2401"}));
  EXPECT_EQ(lines[4],
            (LogLine{Level::Info, "GetChannelByExten get channel Local/2311@icp-00000001;1"}));
  EXPECT_EQ(lines[5].message,
            "redirect map[Action:Redirect CallerID:2401 Channel:Local/2311@icp-00000001;1 "
            "Context:default Exten:2311 Priority:1 async:true]");
  EXPECT_EQ(lines[6], (LogLine{Level::Info, "map[Response:Success]"}));
}

TEST(Redirect, AnExtensionWithoutCallSendsNoRedirect) {
  FakeSender pbx(ChannelList({ChannelItem("Local/2401@paiu-00000000;1", "2401", "2401")}));
  health::DaemonState state;
  Actions actions(pbx, state, logging::ProcessLogger());
  LogCapture log;
  errors::Status status = actions.Redirect("2401", "2311", "default");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "not found channel");
  auto sent = pbx.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Get("Action"), "CoreShowChannels");
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (LogLine{Level::Error, "not found channel 2401"}));
  // The redirect that could not be made counts as a failed one.
  EXPECT_EQ(state.Read().actions[3][static_cast<size_t>(health::ActionResult::kError)], 1u);
  EXPECT_EQ(state.Read().FailedActions(), 1u);
}

}  // namespace
}  // namespace gateway::actions
