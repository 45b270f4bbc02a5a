// The PBX away: down when the daemons start, and restarted under them while
// they are connected. The AMI client retries every 5 seconds, so these cases
// take that long.
#include "tests/e2e/site_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Exercises both daemons against a PBX that is taken down and brought back, judging them by their
// log lines, the actions the PBX receives and their resource counts. Each test takes a baseline in
// a settled state and compares against it in the same kind of state, so a leaked thread or
// descriptor shows up. Log counts are cumulative over a daemon's life, so a wait for a later
// attempt has to ask for a higher count than the one before.
constexpr char kNetworkError[] = "level=info msg=\"ami connect on Network Error\"";
constexpr char kNetworkErrorFailure[] = "level=error msg=\"ami connect failure [Network Error]\"";
// Not a superstring of the "Network Error" text above, so a lost connection and a failed first
// connect are counted apart.
constexpr char kDisconnect[] = "level=info msg=\"ami connect on Network Disconnect Error\"";
constexpr char kDisconnectFailure[] =
    "level=error msg=\"ami connect failure [Network Disconnect Error]\"";
constexpr char kConnectOK[] = "msg=\"ami connect on Connect OK\"";
constexpr char kCallback[] = "msg=\"ami callback\"";

using PbxFaults = SiteTest;

// "Connect OK" right before "ami callback", `n` times.
void ExpectLogins(const Daemon& d, size_t n) {
  const std::string err = d.Stderr();
  EXPECT_EQ(Occurrences(err, kConnectOK), n) << err;
  EXPECT_EQ(Occurrences(err, kCallback), n) << err;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t ok = err.find(kConnectOK, at);
    size_t cb = err.find(kCallback, at);
    ASSERT_LT(ok, cb) << err;
    // Moving past this callback makes each round need a fresh pair: with OK, OK, callback,
    // callback the second search for OK finds nothing, yields npos and fails the comparison.
    at = cb + 1;
  }
}

TEST_F(PbxFaults, DownAtStartThenUp) {
  pbx_->Down();
  StartDaemons(/*pbx_up=*/false);
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    ASSERT_TRUE(d->WaitStderr(kNetworkError)) << d->Stderr();
    EXPECT_TRUE(d->WaitStderr(kNetworkErrorFailure)) << d->Stderr();
  }
  // Taken after one failed attempt and compared after the second, while the PBX is still down, so
  // no open AMI connection disturbs the comparison.
  SiteResources first = Now();

  // Commands still run while the PBX is away; their actions fail.
  stc_.Type("stop");
  ASSERT_TRUE(gateway_.WaitStderr("level=error msg=\"Hangup not connected to asterisk\"", 8))
      << gateway_.Stderr();
  ASSERT_EQ(HangupsOf2111(), 0u);

  // The next attempt comes 5 seconds later; failed attempts leave nothing
  // behind.
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    // The count of 2 includes the failure already seen above.
    ASSERT_TRUE(d->WaitStderr(kNetworkErrorFailure, 2, 15s)) << d->Stderr();
  }
  ExpectBack(first);
  EXPECT_THAT(gateway_.Stderr(), Not(HasSubstr(kCallback)));
  EXPECT_THAT(bridgewatch_.Stderr(), Not(HasSubstr(kCallback)));

  ASSERT_TRUE(pbx_->Up());
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    ASSERT_TRUE(d->WaitStderr(kCallback, 1, 15s)) << d->Stderr();
    ExpectLogins(*d, 1);
  }
  ExpectReportPath();
  ExpectCommandPath();
  ExpectBridgewatchEvents();
}

TEST_F(PbxFaults, RestartWhileConnected) {
  StartDaemons();
  // A call is bridged when the PBX goes away.
  const std::string bridge = "7d2a4f53-1c9e-4b7a-9a61-0c8e2f5b3d10";
  const std::string enter = EventText({{"Event", "BridgeEnter"},
                                       {"BridgeUniqueid", bridge},
                                       {"BridgeType", "basic"},
                                       {"Channel", "PJSIP/2401-00000001"},
                                       {"CallerIDNum", "2401"},
                                       {"CallerIDName", "2401"}});
  ASSERT_EQ(pbx_->Emit(EventText(
                {{"Event", "BridgeCreate"}, {"BridgeUniqueid", bridge}, {"BridgeType", "basic"}})),
            2u);
  ASSERT_EQ(pbx_->Emit(enter), 2u);
  ASSERT_TRUE(
      stc_.WaitOutput("recv alarm-status digits=01 status=connect code=4 "
                      "bytes=7F8E9D00002600043130040027FE"))
      << stc_.Output();
  ExpectBridgewatchEvents();
  // The bridge was known before the restart, so the warning expected later can only come from the
  // lost registry.
  EXPECT_THAT(bridgewatch_.Stderr(), Not(HasSubstr("failure id:")));
  SiteResources before = Now();

  pbx_->Down();
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    // Both daemons must notice the loss before the PBX returns.
    ASSERT_TRUE(d->WaitStderr(kDisconnect)) << d->Stderr();
    EXPECT_TRUE(d->WaitStderr(kDisconnectFailure)) << d->Stderr();
  }
  ASSERT_TRUE(pbx_->Up());
  for (Daemon* d : {&gateway_, &bridgewatch_}) {
    // The first login already logged one callback; waiting for 1 would return at once.
    ASSERT_TRUE(d->WaitStderr(kCallback, 2, 15s)) << d->Stderr();
    ExpectLogins(*d, 2);
  }

  // The registry starts empty on the new connection.
  const std::string leave = EventText({{"Event", "BridgeLeave"},
                                       {"BridgeUniqueid", bridge},
                                       {"BridgeType", "basic"},
                                       {"Channel", "PJSIP/2401-00000001"},
                                       {"CallerIDNum", "2401"},
                                       {"CallerIDName", "2401"}});
  // Leaves the bridge that was entered before the restart, without creating it again.
  ASSERT_EQ(pbx_->Emit(leave), 2u);
  EXPECT_TRUE(bridgewatch_.WaitStderr(
      "level=warning msg=\"BridgeLeave remove failure id: " + bridge + " on load\""))
      << bridgewatch_.Stderr();

  ExpectReportPath();
  ExpectCommandPath();
  ExpectBridgewatchEvents();
  ExpectBack(before);
}

}  // namespace
}  // namespace e2e
