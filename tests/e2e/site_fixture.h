// GoogleTest fixture around a whole site (site.h): MariaDB, the PBX
// simulator, the STC simulator as gateway's STC and as bridgewatch's console
// peer, and both daemons. Each test case starts its own site inside its own
// private network namespace; the daemons must end with "Exiting" and
// status 0 when the case is over.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/e2e/site.h"
#include "tests/support/mariadb_server.h"

namespace e2e {

// What the STC gets when PAIU 2401 starts dialling ICP 2311.
inline constexpr const char* kDial2401 =
    "recv alarm-status digits=01 status=dial code=2 bytes=7F8E9D00002600043130020021FE";
inline constexpr const char* kHangup2111 = "/^(PJ)?SIP\\/2111-.*$/";

struct SiteResources {
  Resources gateway;
  Resources bridgewatch;
};

class SiteTest : public ::testing::Test {
 protected:
  // Extra arguments for the STC simulator that plays gateway's STC.
  explicit SiteTest(std::vector<std::string> stc_args = {}) : stc_(StcSim::Role::kStc, stc_args) {}

  void SetUp() override {
    ASSERT_TRUE(InPrivateNetns()) << "run through scripts/in-netns.sh";
    auto started = db_.Start();
    ASSERT_TRUE(started) << started.error().message();
    pbx_ = StartPbx();
    ASSERT_TRUE(pbx_) << "the PBX simulator cannot listen on 127.0.0.1:5038";
    ASSERT_TRUE(stc_.Ready()) << stc_.Output();
    ASSERT_TRUE(console_.Ready()) << console_.Output();
  }

  void TearDown() override {
    for (Daemon* d : {&gateway_, &bridgewatch_}) {
      if (!d->started()) continue;
      auto status = d->Terminate();
      ASSERT_TRUE(status) << "still running after SIGTERM";
      EXPECT_EQ(testproc::DescribeStatus(*status), "exit 0") << d->Stderr();
      // The process may end before its last line is collected.
      EXPECT_TRUE(d->process().WaitForStderr("msg=Exiting", 5s)) << d->Stderr();
    }
  }

  // Starts both daemons; with `pbx_up`, waits until both are logged in to
  // the PBX. Both wait for their STC peers.
  void StartDaemons(bool pbx_up = true) {
    gateway_.Start();
    bridgewatch_.Start();
    ASSERT_TRUE(stc_.WaitOutput("connected peer=192.168.17.14:")) << gateway_.Stderr();
    ASSERT_TRUE(console_.WaitOutput("connected peer=127.0.0.1:10201")) << bridgewatch_.Stderr();
    if (pbx_up) {
      ASSERT_TRUE(gateway_.WaitStderr("msg=\"ami callback\"")) << gateway_.Stderr();
      ASSERT_TRUE(bridgewatch_.WaitStderr("msg=\"ami callback\"")) << bridgewatch_.Stderr();
    }
  }

  SiteResources Now() {
    SiteResources now{Settled(gateway_.pid()), Settled(bridgewatch_.pid())};
    EXPECT_GT(now.gateway.threads, 1u) << "gateway not running";
    EXPECT_GT(now.bridgewatch.threads, 1u) << "bridgewatch not running";
    std::cout << "[ counts   ] gateway " << ToString(now.gateway) << "; bridgewatch "
              << ToString(now.bridgewatch) << std::endl;
    return now;
  }

  // Both daemons' counts come back to `before`, give or take the changes
  // that the fault itself explains.
  void ExpectBack(const SiteResources& before, Resources gateway_change = {},
                  Resources bridgewatch_change = {}) {
    Resources gw{before.gateway.threads - gateway_change.threads,
                 before.gateway.fds - gateway_change.fds};
    Resources bw{before.bridgewatch.threads - bridgewatch_change.threads,
                 before.bridgewatch.fds - bridgewatch_change.fds};
    EXPECT_EQ(ToString(SettleTo(gateway_.pid(), gw)), ToString(gw)) << "gateway";
    EXPECT_EQ(ToString(SettleTo(bridgewatch_.pid(), bw)), ToString(bw)) << "bridgewatch";
  }

  // The report path: a PAIU dialling an ICP reaches the STC as one frame.
  void ExpectReportPath() {
    size_t before = stc_.Count(kDial2401);
    ASSERT_EQ(pbx_->Emit(EventText(
                  {{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2311"}})),
              2u);
    EXPECT_TRUE(stc_.WaitOutput(kDial2401, before + 1)) << stc_.Output();
  }

  // The command path: a stop command reaches the PBX as eight hang-ups.
  void ExpectCommandPath() {
    size_t before = HangupsOf2111();
    stc_.Type("stop");
    EXPECT_TRUE(WaitUntil([&] { return HangupsOf2111() > before; })) << gateway_.Stdout();
  }

  // bridgewatch takes events: each QueueCallerJoin gives a "status" line.
  void ExpectBridgewatchEvents() {
    const std::string id = "probe-" + std::to_string(++probes_);
    ASSERT_EQ(pbx_->Emit(EventText({{"Event", "QueueCallerJoin"}, {"CallerIDNum", id}})), 2u);
    EXPECT_TRUE(bridgewatch_.WaitStderr("CallerIDNum:" + id)) << bridgewatch_.Stderr();
  }

  size_t HangupsOf2111() const {
    size_t n = 0;
    for (const auto& a : pbx_->Actions()) n += a.Get("Channel") == kHangup2111;
    return n;
  }

  testsupport::MariaDbServer db_;
  std::unique_ptr<pbxsim::Server> pbx_;
  StcSim stc_;
  StcSim console_{StcSim::Role::kConsole};
  Daemon gateway_{GatewayPath()};
  Daemon bridgewatch_{BridgewatchPath()};
  int probes_ = 0;
};

}  // namespace e2e
