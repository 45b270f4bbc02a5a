// The daemons under a service manager's notification socket that the test
// binds: READY=1, the status line as the site changes, and the watchdog
// fed only while the AMI event task makes progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "pkg/sdnotify/test_listener.h"
#include "tests/operator/operator_site.h"

namespace opsite {
namespace {

using e2e::EventText;
using e2e::StcSim;
using ::testing::HasSubstr;
using testsupport::MariaDbServer;

// The watchdog interval the test asks for: the keep-alive goes every 1 s,
// and a handler may stay busy half of it, 2 s.
constexpr const char* kWatchdogUsec = "WATCHDOG_USEC=4000000";

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::InPrivateNetns()) << "run through scripts/in-netns.sh";
    ASSERT_TRUE(manager_.ok());
  }
  std::vector<std::string> Env() const {
    return {"NOTIFY_SOCKET=" + manager_.path(), kWatchdogUsec};
  }
  // Waits for a STATUS= datagram that holds `text`.
  bool WaitStatus(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::string d = manager_.Next(200ms);
      seen_.push_back(d);
      if (d.rfind("STATUS=", 0) == 0 && d.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The longest gap between WATCHDOG=1 datagrams over `span`.
  std::chrono::milliseconds LongestWatchdogGap(std::chrono::milliseconds span,
                                               std::string* stuck = nullptr) {
    auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::chrono::milliseconds longest(0);
    while (std::chrono::steady_clock::now() - start < span) {
      std::string d = manager_.Next(50ms);
      auto now = std::chrono::steady_clock::now();
      if (d == "WATCHDOG=1") {
        longest =
            std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        last = now;
      } else if (stuck != nullptr && d.find("stuck: ") != std::string::npos) {
        *stuck = d;
      }
    }
    auto tail = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - last);
    return std::max(longest, tail);
  }

  testenv::TempDir dir_;
  sdnotify::TestListener manager_{dir_.path() + "/notify"};
  std::vector<std::string> seen_;
};

TEST_F(NotifyTest, GatewayReadyStatusAndAWedgedEventTask) {
  MariaDbServer db;
  ASSERT_TRUE(db.Start());
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  StcSim stc(StcSim::Role::kStc);
  ASSERT_TRUE(stc.Ready());
  Daemon gateway(e2e::GatewayPath(), e2e::SiteConfig(), Env());

  ASSERT_TRUE(manager_.WaitFor("READY=1", 15s, &seen_));
  // Ready once it awaits signals (the line is written before READY=1; the
  // test's reader may lag a little).
  EXPECT_TRUE(gateway.WaitStderr("msg=\"Server Start Awaiting Signal\"", 2s));
  ASSERT_TRUE(WaitStatus("STC linked · AMI logged in · database ok · 0 reports, 0 commands"))
      << gateway.Stderr();

  // A report and a command show in the counts.
  pbx->Emit(
      EventText({{"Event", "DialBegin"}, {"CallerIDNum", "2401"}, {"DestCallerIDNum", "2311"}}));
  ASSERT_TRUE(stc.WaitOutput("recv alarm-status digits=01 status=dial"));
  stc.Type("stop");
  ASSERT_TRUE(WaitStatus("· 1 report, 1 command")) << testing::PrintToString(seen_);

  // Fed while healthy and idle, well within the interval.
  EXPECT_LT(LongestWatchdogGap(4000ms), 3000ms);

  // The database stops answering: the next event's handling waits in the
  // store on the AMI event task, longer than the watchdog allows.
  ASSERT_EQ(::kill(db.pid(), SIGSTOP), 0);
  pbx->Emit(
      EventText({{"Event", "DialBegin"}, {"CallerIDNum", "2402"}, {"DestCallerIDNum", "2311"}}));
  // The statement waits for the server's answer up to its read time-out
  // (10 s): past the busy limit, beyond the whole interval.
  std::string stuck;
  auto gap = LongestWatchdogGap(7000ms, &stuck);
  ASSERT_EQ(::kill(db.pid(), SIGCONT), 0);
  EXPECT_GT(gap, 4000ms) << "the watchdog was fed while the event task was wedged";
  EXPECT_THAT(stuck, HasSubstr("· stuck: AMI event task busy for "));
  // Once the call returns the watchdog is fed again.
  ASSERT_TRUE(manager_.WaitFor("WATCHDOG=1", 20s));

  // The STC closes the link: the status says so, the watchdog goes on.
  ASSERT_TRUE(stc.Quit());
  ASSERT_TRUE(WaitStatus("STC link broken, restart to reopen")) << gateway.Stderr();
  EXPECT_LT(LongestWatchdogGap(4000ms), 3000ms);
  EXPECT_TRUE(gateway.Stop()) << gateway.Stderr();
}

// bridgewatch dials its console peer from the fixed local port 10201, so
// the peer closes first (and keeps the TIME_WAIT) before the next one runs.
class Console {
 public:
  Console() { EXPECT_TRUE(stc_.Ready()) << stc_.Output(); }
  ~Console() { Quit(); }
  bool Quit() {
    if (quit_) return true;
    quit_ = true;
    return stc_.Quit();
  }

 private:
  StcSim stc_{StcSim::Role::kConsole};
  bool quit_ = false;
};

TEST_F(NotifyTest, BridgewatchBridgesAndARefusedLogin) {
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  {
    Console console;
    Daemon bridgewatch(e2e::BridgewatchPath(), e2e::SiteConfig(), Env());
    ASSERT_TRUE(manager_.WaitFor("READY=1", 15s, &seen_));
    ASSERT_TRUE(WaitStatus("console linked · AMI logged in · 0 bridges")) << bridgewatch.Stderr();
    pbx->Emit(EventText({{"Event", "BridgeCreate"},
                         {"BridgeUniqueid", "b-1"},
                         {"BridgeType", "basic"},
                         {"BridgeTechnology", "simple_bridge"},
                         {"BridgeCreator", "<unknown>"},
                         {"BridgeName", "<unknown>"},
                         {"BridgeNumChannels", "0"}}));
    ASSERT_TRUE(WaitStatus("· 1 bridge")) << bridgewatch.Stderr();
    // The peer closes the console link: the daemon runs on without it.
    ASSERT_TRUE(console.Quit());
    ASSERT_TRUE(WaitStatus("console closed · AMI logged in · 1 bridge")) << bridgewatch.Stderr();
    EXPECT_TRUE(bridgewatch.Stop()) << bridgewatch.Stderr();
  }
  Console console;
  std::string wrong = e2e::SiteConfig();
  wrong.replace(wrong.find(e2e::kAmiSecret), std::strlen(e2e::kAmiSecret), "not-it");
  Daemon refused(e2e::BridgewatchPath(), wrong, Env());
  ASSERT_TRUE(WaitStatus("console linked · AMI login refused, not retrying", 15s))
      << refused.Stderr();
  ASSERT_TRUE(console.Quit());
  EXPECT_TRUE(refused.Stop()) << refused.Stderr();
}

// Without NOTIFY_SOCKET nothing is sent and no thread is added.
TEST_F(NotifyTest, WithoutTheSocketNothingChanges) {
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  auto threads = [](const std::vector<std::string>& env) {
    Console console;
    Daemon d(e2e::BridgewatchPath(), e2e::SiteConfig(), env);
    EXPECT_TRUE(d.WaitStderr("msg=\"ami callback\"")) << d.Stderr() << d.process().Stdout();
    size_t n = e2e::Settled(d.pid()).threads;
    console.Quit();
    EXPECT_TRUE(d.Stop()) << d.Stderr();
    return n;
  };
  size_t plain = threads({kWatchdogUsec});
  EXPECT_EQ(manager_.Next(300ms), "");
  size_t notified = threads(Env());
  EXPECT_EQ(notified, plain + 1) << "one task keeps the status and the watchdog";
}

}  // namespace
}  // namespace opsite
