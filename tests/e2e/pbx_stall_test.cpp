// A PBX that stalls under connected daemons: it stops reading, or reads and
// never answers. gateway's action fails within its 10 seconds, the client's
// check Ping goes unanswered as well, the connection is counted lost like
// any other and opened again 5 seconds later. These cases take about half a
// minute each.
#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr char kDisconnect[] = "level=info msg=\"ami connect on Network Disconnect Error\"";
constexpr char kDisconnectFailure[] =
    "level=error msg=\"ami connect failure [Network Disconnect Error]\"";
constexpr char kCallback[] = "msg=\"ami callback\"";
constexpr char kHangupTimedOut[] = "Hangup wait complete response failure, actionID: ";

using PbxStall = SiteTest;

TEST_F(PbxStall, ActionFailsOnTimeAndTheConnectionIsOpenedAgain) {
  struct Case {
    const char* name;
    pbxsim::Stall stall;
  };
  const Case cases[] = {
      {"stops reading", pbxsim::Stall::kReads},
      {"reads, never answers", pbxsim::Stall::kAnswers},
  };
  StartDaemons();
  SiteResources before = Now();
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // A stop hangs up eight extensions: more than one may time out before
    // the loss, so each round counts from what the last one left.
    const size_t timed_out = gateway_.CountStderr(kHangupTimedOut);
    pbx_->SetStall(c.stall);
    auto typed = std::chrono::steady_clock::now();
    stc_.Type("stop");
    ASSERT_TRUE(gateway_.WaitStderr(kHangupTimedOut, timed_out + 1, 20s)) << gateway_.Stderr();
    // The promise is 10 seconds; the rest is a loaded machine's margin.
    EXPECT_LT(std::chrono::steady_clock::now() - typed, 13s);
    // Then the check Ping's 10 seconds.
    ASSERT_TRUE(gateway_.WaitStderr(kDisconnect, round, 20s)) << gateway_.Stderr();
    EXPECT_TRUE(gateway_.WaitStderr(kDisconnectFailure, round)) << gateway_.Stderr();
    ASSERT_TRUE(gateway_.WaitStderr(kCallback, round + 1, 15s)) << gateway_.Stderr();
    EXPECT_THAT(gateway_.Stderr(), HasSubstr("keep-alive Ping got no response"));
    // The new connection serves commands again.
    ExpectCommandPath();
  }
  pbx_->SetStall(pbxsim::Stall::kNone);  // bridgewatch's session, stalled along
  ExpectBack(before);
}

}  // namespace
}  // namespace e2e
