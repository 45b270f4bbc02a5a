// The STC side closing its link: nothing reopens it. The reader ends at
// once, the heartbeat at its next write, and the process goes on with the
// AMI side working.
#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using StcFaults = SiteTest;

TEST_F(StcFaults, StcClosesTheGatewayLink) {
  StartDaemons();
  ExpectReportPath();
  SiteResources before = Now();

  ASSERT_TRUE(stc_.Quit());
  // Nothing reopens the link: a new STC on the same address stays alone.
  StcSim again(StcSim::Role::kStc);
  ASSERT_TRUE(again.Ready()) << again.Output();
  ASSERT_TRUE(gateway_.WaitStdout("Error reading from server: EOF\n")) << gateway_.Stdout();
  ASSERT_TRUE(gateway_.WaitStdout("send heartbeat err: ", 1, 10s)) << gateway_.Stdout();
  EXPECT_TRUE(gateway_.process().Running());

  // Events still update the table; their reports fail at the write.
  ASSERT_EQ(pbx_->Emit(EventText(
                {{"Event", "ExtensionStatus"}, {"Exten", "2403"}, {"StatusText", "Unavailable"}})),
            2u);
  ASSERT_TRUE(gateway_.WaitStdout("send msg err: ")) << gateway_.Stdout();
  EXPECT_TRUE(WaitUntil([&] {
    return db_.Scalar("SELECT status FROM t_extension WHERE exten = '2403'").value_or("") ==
           "Unavailable";
  }));
  ExpectBridgewatchEvents();

  const std::string out = gateway_.Stdout();
  EXPECT_EQ(Occurrences(out, "Error reading from server:"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "send heartbeat err:"), 1u) << out;
  EXPECT_THAT(gateway_.Stderr(), Not(HasSubstr("level=fatal")));
  // The reader, the heartbeat and the link's writer thread have ended; the
  // link stays open.
  ExpectBack(before, {.threads = 3, .fds = 0});
  EXPECT_THAT(again.Output(), Not(HasSubstr("connected")));
}

TEST_F(StcFaults, PeerClosesTheConsoleLink) {
  StartDaemons();
  ASSERT_TRUE(console_.WaitOutput("recv console-heartbeat")) << console_.Output();
  SiteResources before = Now();

  ASSERT_TRUE(console_.Quit());
  ASSERT_TRUE(bridgewatch_.WaitStdout("Error reading from server: EOF\n")) << bridgewatch_.Stdout();
  ASSERT_TRUE(bridgewatch_.WaitStdout("send heartbeat err: ", 1, 10s)) << bridgewatch_.Stdout();
  // The forwarding ends at the first line it cannot write; then the link
  // is closed.
  bridgewatch_.process().WriteStdin("too late\n");
  ASSERT_TRUE(bridgewatch_.WaitStdout("send msg err: ")) << bridgewatch_.Stdout();
  EXPECT_TRUE(bridgewatch_.process().Running());
  ExpectBridgewatchEvents();
  // The link task, its heartbeat and its reader have ended; the link is
  // closed.
  ExpectBack(before, {}, {.threads = 3, .fds = 1});
}

}  // namespace
}  // namespace e2e
