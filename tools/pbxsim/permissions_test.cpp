// The simulated AMI user's permissions: what ListCommands shows, denied
// actions, a user that reads no events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/pbxsim/raw_peer.h"
#include "tools/pbxsim/server.h"

namespace pbxsim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawPeer;

// Skips the greeting, then returns just the first answer. A FullyBooted event that follows a login
// stays buffered in the peer for the caller to read.
std::string LogIn(RawPeer& peer) {
  peer.ReadUntil("\r\n");
  peer.Write("Action: Login\r\nUsername: admin\r\nSecret: s3cret\r\nActionID: l\r\n\r\n");
  return peer.ReadMessages(1);
}

TEST(PermissionsTest, ListCommandsShowsWhatTheUserMaySend) {
  Options options;
  options.port = 0;
  // The mixed letter case is deliberate: names in this list match actions without regard to case.
  options.denied_actions = {"redirect", "CoreShowChannels"};
  Server server(options);
  ASSERT_TRUE(server.Start().has_value());
  RawPeer peer(server.port());
  LogIn(peer);
  peer.ReadMessages(1);  // FullyBooted
  peer.Write("Action: ListCommands\r\nActionID: lc\r\n\r\n");
  std::string list = peer.ReadMessages(1);
  EXPECT_EQ(list.rfind("Response: Success\r\nActionID: lc\r\nPing: Keepalive command. (Priv: "
                       "<none>)\r\n",
                       0),
            0u)
      << list;
  EXPECT_THAT(list, HasSubstr("\r\nOriginate: Originate a call. (Priv: originate,all)\r\n"));
  EXPECT_THAT(list, HasSubstr("\r\nHangup: Hangup channel. (Priv: system,call,all)\r\n"));
  EXPECT_THAT(list, Not(HasSubstr("Redirect")));
  EXPECT_THAT(list, Not(HasSubstr("CoreShowChannels")));
  // The last listed command must be followed by one empty line and nothing more.
  EXPECT_TRUE(list.ends_with(")\r\n\r\n")) << list;

  peer.Write("Action: Redirect\r\nActionID: r\r\nChannel: x\r\n\r\n");
  EXPECT_EQ(peer.ReadMessages(1),
            "Response: Error\r\nActionID: r\r\nMessage: Permission denied\r\n\r\n");
}

TEST(PermissionsTest, AUserThatReadsNoEventsGetsNone) {
  Options options;
  options.port = 0;
  options.reads_events = false;
  Server server(options);
  ASSERT_TRUE(server.Start().has_value());
  RawPeer peer(server.port());
  EXPECT_EQ(LogIn(peer),
            "Response: Success\r\nActionID: l\r\nMessage: Authentication accepted\r\n\r\n");
  // Emit skips sessions that are not logged in. Waiting here makes the zero below mean that events
  // are off, not that the login is still under way.
  ASSERT_TRUE(server.WaitForLoggedIn(1, std::chrono::seconds(5)));
  EXPECT_EQ(server.Emit("Event: UserEvent\nUserEvent: Probe\n"), 0u);
  // The Ping answer has to be the very next message. A FullyBooted or Probe event sent to this
  // user would be read in its place and fail the check.
  peer.Write("Action: Ping\r\nActionID: p\r\n\r\n");
  EXPECT_EQ(peer.ReadMessages(1).rfind("Response: Success\r\nActionID: p\r\nPing: Pong\r\n", 0),
            0u);
}

}  // namespace
}  // namespace pbxsim
