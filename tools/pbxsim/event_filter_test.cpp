// The user's eventfilter lines: the rules on single events, and what a
// logged-in session then receives.
#include "tools/pbxsim/event_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/pbxsim/raw_peer.h"
#include "tools/pbxsim/replies.h"
#include "tools/pbxsim/server.h"

namespace pbxsim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawPeer;

// kDahdi differs from kDial only in its channel and kVarSet only in its event name, so a result
// shows which header a filter acted on.
const std::string kDial = EventFromText("Event: DialBegin\nChannel: PJSIP/2401-1\n");
const std::string kDahdi = EventFromText("Event: DialBegin\nChannel: DAHDI/1-1\n");
const std::string kVarSet = EventFromText("Event: VarSet\nChannel: PJSIP/2401-1\n");

TEST(EventFilterTest, IncludingExcludingAndBoth) {
  struct Case {
    std::vector<std::string> filters;
    bool dial, dahdi, varset;
  };
  // In the fifth row one including match is enough, so all three events pass. The last row's "\r"
  // ties the name to the end of its line.
  const Case kCases[] = {
      {{}, true, true, true},
      {{"Event: DialBegin"}, true, true, false},
      {{"!Channel: DAHDI/"}, true, false, true},
      {{"Event: DialBegin", "!Channel: DAHDI/"}, true, false, false},
      {{"Event: VarSet", "Event: DialBegin"}, true, true, true},
      {{"^Event: (DialBegin|Hangup)\r"}, true, true, false},
  };
  for (const Case& c : kCases) {
    auto filter = EventFilter::Make(c.filters);
    ASSERT_TRUE(filter.has_value());
    const std::string which = ::testing::PrintToString(c.filters);
    EXPECT_EQ(filter->Passes(kDial), c.dial) << which;
    EXPECT_EQ(filter->Passes(kDahdi), c.dahdi) << which;
    EXPECT_EQ(filter->Passes(kVarSet), c.varset) << which;
  }
  auto filter = EventFilter::Make({"Event: DialBegin", "!DAHDI"});
  ASSERT_TRUE(filter.has_value());
  // Both VarSet blocks fail the including filter and the DAHDI one is excluded, so one block of
  // four is left.
  EXPECT_EQ(filter->Filtered(kVarSet + kDial + kDahdi + kVarSet), kDial);
  EXPECT_FALSE(EventFilter::Make({"Event: (Dial"}).has_value());
}

TEST(EventFilterTest, ASessionGetsOnlyWhatPasses) {
  Options options;
  options.port = 0;
  // FullyBooted has to be let through, because the read after the login waits for two messages.
  options.event_filters = {"Event: DialBegin", "Event: FullyBooted"};
  options.login_events = kVarSet;
  Server server(options);
  ASSERT_TRUE(server.Start().has_value());
  RawPeer peer(server.port());
  peer.ReadUntil("\r\n");
  peer.Write("Action: Login\r\nUsername: admin\r\nSecret: s3cret\r\nActionID: l\r\n\r\n");
  EXPECT_THAT(peer.ReadMessages(2), HasSubstr("Event: FullyBooted"));
  ASSERT_TRUE(server.WaitForLoggedIn(1, std::chrono::seconds(5)));
  // The count covers only sessions for which something is left after filtering: none here, one for
  // the mixed bytes below.
  EXPECT_EQ(server.EmitRaw(kVarSet), 0u);
  EXPECT_EQ(server.EmitRaw(kVarSet + kDial), 1u);
  EXPECT_EQ(server.Emit("Event: Hangup\nChannel: PJSIP/2401-1\n"), 0u);
  peer.Write("Action: Ping\r\nActionID: p\r\n\r\n");
  // The Ping answer marks the end of what was sent before it. Comparing the whole text with kDial
  // plus that answer shows that neither the login events nor the other emitted ones came through.
  const std::string after = peer.ReadUntil("ActionID: p");
  EXPECT_EQ(after, kDial + "Response: Success\r\nActionID: p");
  EXPECT_THAT(after, Not(HasSubstr("VarSet")));
}

TEST(EventFilterTest, ABadFilterStopsTheServerFromStarting) {
  Options options;
  options.port = 0;
  options.event_filters = {"Event: (Dial"};
  Server server(options);
  auto started = server.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().message(), HasSubstr("eventfilter \"Event: (Dial\""));
}

}  // namespace
}  // namespace pbxsim
