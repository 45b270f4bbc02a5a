#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/amisession/test_support.h"
#include "gateway/actions/actions.h"

namespace gateway::actions {
namespace {

using amisession::testing::FakeSender;
using amisession::testing::LogCapture;
using amisession::testing::LogLine;
using logging::Level;

// The event name can be replaced, to build entries that match in all but the name.
ami::Message Item(std::string channel, std::string caller, std::string connected,
                  std::string event = "CoreShowChannel") {
  return {{"Event", event},
          {"Channel", channel},
          {"CallerIDNum", caller},
          {"ConnectedLineNum", connected}};
}

// Ends a list. The search does not read ListItems, so the fixed "2" also serves lists of other
// lengths.
const ami::Message kComplete{
    {"Event", "CoreShowChannelsComplete"}, {"EventList", "Complete"}, {"ListItems", "2"}};

FakeSender::Answer Listing(std::vector<ami::Message> events) {
  return [events](const ami::Message&) -> errors::Result<ami::Reply> {
    return ami::Reply{.response = {{"Response", "Success"}, {"EventList", "start"}},
                      .events = events};
  };
}

TEST(GetChannelByExten, TakesTheFirstChannelConnectedToTheExtension) {
  struct Case {
    std::string name;
    std::vector<ami::Message> events;
    std::optional<std::string> want;  // nullopt: "not found channel"
    size_t walked;                    // events logged before the walk stopped
    bool matched_empty = false;       // the match had an empty Channel
  };
  const Case cases[] = {
      {"own channel skipped, far end taken",
       {Item("Local/2401@paiu-1;1", "2401", "2401"), Item("Local/2311@icp-2;1", "2311", "2401"),
        kComplete},
       "Local/2311@icp-2;1",
       2},
      {"first match wins over a later one",
       {Item("PJSIP/2311-1", "2311", "2401"), Item("PJSIP/2312-2", "2312", "2401"), kComplete},
       "PJSIP/2311-1",
       1},
      {"first match with an empty channel ends the search",
       {Item("", "2311", "2401"), Item("PJSIP/2312-2", "2312", "2401"), kComplete},
       std::nullopt,
       1,
       true},
      {"only the exact event name counts",
       {Item("PJSIP/2311-1", "2311", "2401", "CoreShowChannels"),
        Item("PJSIP/2312-1", "2312", "2401", "coreshowchannel"),
        Item("PJSIP/2313-1", "2313", "2401", "CoreShowChannelsComplete")},
       std::nullopt,
       3},
      {"connected line compared exactly",
       {Item("PJSIP/2311-1", "2311", "24010"), Item("PJSIP/2312-1", "2312", ""), kComplete},
       std::nullopt,
       3},
      {"nothing listed", {kComplete}, std::nullopt, 1},
      {"no events at all", {}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSender pbx(Listing(c.events));
    health::DaemonState state;
    Actions actions(pbx, state, logging::ProcessLogger());
    LogCapture log;
    auto channel = actions.GetChannelByExten("2401");

    std::vector<LogLine> want = {{Level::Info, "GetChannelByExten 2401"}};
    for (size_t i = 0; i < c.walked; ++i) {
      want.push_back({Level::Info, "CoreShowChannels event Data " + ami::FormatMap(c.events[i])});
    }
    if (c.want) {
      ASSERT_TRUE(channel);
      EXPECT_EQ(*channel, *c.want);
      want.push_back({Level::Info, "GetChannelByExten get channel " + *c.want});
    } else {
      ASSERT_FALSE(channel);
      EXPECT_EQ(channel.error().message(), "not found channel");
      if (c.matched_empty) want.push_back({Level::Info, "GetChannelByExten get channel "});
      want.push_back({Level::Error, "not found channel 2401"});
    }
    EXPECT_EQ(log.Lines(), want);
    auto sent = pbx.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(amisession::testing::Headers(sent[0]),
              (std::map<std::string, std::string>{{"Action", "CoreShowChannels"}}));
  }
}

TEST(GetChannelByExten, SendFailure) {
  FakeSender pbx([](const ami::Message&) -> errors::Result<ami::Reply> {
    return errors::Fail("not connected to asterisk");
  });
  health::DaemonState state;
  Actions actions(pbx, state, logging::ProcessLogger());
  LogCapture log;
  auto channel = actions.GetChannelByExten("2401");
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "not connected to asterisk");
  EXPECT_EQ(
      log.Lines(),
      (std::vector<LogLine>{{Level::Info, "GetChannelByExten 2401"},
                            {Level::Error, "core show channels error not connected to asterisk"}}));
}

// The list a real PBX gave during a bridged call 2401 -> 2311.
TEST(GetChannelByExten, CapturedChannelList) {
  auto messages = amisession::testing::FixtureEvents("03-coreshowchannels.response");
  if (!messages) GTEST_SKIP() << "captured streams not found";
  ASSERT_GE(messages->size(), 2u);
  ami::Reply reply{.response = messages->front(),
                   .events = {messages->begin() + 1, messages->end()}};
  FakeSender pbx([&](const ami::Message&) -> errors::Result<ami::Reply> { return reply; });
  health::DaemonState state;
  Actions actions(pbx, state, logging::ProcessLogger());
  LogCapture log;
  auto paiu = actions.GetChannelByExten("2401");
  ASSERT_TRUE(paiu);
  EXPECT_THAT(*paiu, ::testing::MatchesRegex("Local/2311@icp-[0-9a-f]+;1"));
  auto icp = actions.GetChannelByExten("2311");
  ASSERT_TRUE(icp);
  EXPECT_THAT(*icp, ::testing::MatchesRegex("Local/2311@icp-[0-9a-f]+;2"));
  EXPECT_FALSE(actions.GetChannelByExten("2402"));
}

}  // namespace
}  // namespace gateway::actions
