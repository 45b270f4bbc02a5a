// The daemons under a service manager's notification socket that the test
// binds: READY=1, the status line as the site changes, and the watchdog
// fed only while the AMI event task makes progress.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A redirect the PBX refuses, one that finds no channel to move and a
// hangup the PBX never answers: each moves its action's count, the
// time-out its own, and the status line shows them as failed.
TEST_F(NotifyTest, GatewayCountsFailedActionsInTheMetricsAndTheStatus) {
  MariaDbServer db;
  ASSERT_TRUE(db.Start());
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  StcSim stc(StcSim::Role::kStc);
  ASSERT_TRUE(stc.Ready());
  Daemon gateway(e2e::GatewayPath(), e2e::SiteConfig() + "metricsListen: 127.0.0.1:9464\n", Env());
  ASSERT_TRUE(manager_.WaitFor("READY=1", 15s, &seen_));
  ASSERT_TRUE(gateway.WaitStderr("msg=\"ami callback\"")) << gateway.Stderr();
  auto metric = [](const std::string& sample) {
    std::string body = Body(HttpGet(9464, "/metrics"));
    size_t at = body.find("\n" + sample + " ");
    if (at == std::string::npos) return std::string("none");
    size_t start = at + sample.size() + 2;
    return body.substr(start, body.find('\n', start) - start);
  };
  const std::string redirect_error =
      R"(stcpbx_ami_actions_total{action="Redirect",result="error"})";
  const std::string hangup_timeout =
      R"(stcpbx_ami_actions_total{action="Hangup",result="timeout"})";
  const std::string lookups_ok =
      R"(stcpbx_ami_actions_total{action="CoreShowChannels",result="ok"})";
  ASSERT_EQ(metric(redirect_error), "0");
  ASSERT_EQ(metric(hangup_timeout), "0");

  pbx->SetChannels(
      {{.name = "PJSIP/2401-00000007", .caller_id_num = "2401", .connected_line_num = "2311"},
       {.name = "PJSIP/2311-00000008", .caller_id_num = "2311", .connected_line_num = "2401"}});
  pbxsim::Answer refusal;
  refusal.kind = pbxsim::Answer::Kind::kError;
  refusal.message = "Channel does not exist";
  pbx->SetAnswer("Redirect", refusal);
  stc.Type("redirect 2401");
  EXPECT_TRUE(e2e::WaitUntil([&] { return metric(redirect_error) == "1"; })) << gateway.Stderr();
  EXPECT_EQ(metric(lookups_ok), "1");
  ASSERT_TRUE(WaitStatus("· 0 reports, 1 command, 1 failed action"))
      << testing::PrintToString(seen_);

  pbx->SetChannels({});
  stc.Type("redirect 2401");
  EXPECT_TRUE(e2e::WaitUntil([&] { return metric(redirect_error) == "2"; })) << gateway.Stderr();
  EXPECT_EQ(metric(lookups_ok), "2");

  pbxsim::Answer silence;
  silence.kind = pbxsim::Answer::Kind::kNone;
  pbx->SetAnswer("hangup", silence);
  stc.Type("hangup 2404");
  // The client gives up after 10 seconds.
  EXPECT_TRUE(e2e::WaitUntil([&] { return metric(hangup_timeout) == "1"; }, 15s))
      << gateway.Stderr();
  EXPECT_EQ(metric("stcpbx_ami_action_timeouts_total"), "1");
  EXPECT_TRUE(WaitStatus("· 0 reports, 3 commands, 3 failed actions"))
      << testing::PrintToString(seen_);
  double started = std::stod(metric("process_start_time_seconds"));
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 60);
  EXPECT_LE(started, now);
  EXPECT_TRUE(gateway.Stop()) << gateway.Stderr();
}

TEST_F(NotifyTest, GatewayReadyStatusAndTheStcLink) {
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

  // The database stops answering: the report worker waits, the AMI event
  // task does not, so the watchdog is still fed.
  ASSERT_EQ(::kill(db.pid(), SIGSTOP), 0);
  pbx->Emit(
      EventText({{"Event", "DialBegin"}, {"CallerIDNum", "2402"}, {"DestCallerIDNum", "2311"}}));
  auto gap = LongestWatchdogGap(4000ms);
  ASSERT_EQ(::kill(db.pid(), SIGCONT), 0);
  EXPECT_LT(gap, 3000ms);

  // The STC closes the link: the status says so, the watchdog goes on.
  ASSERT_TRUE(stc.Quit());
  ASSERT_TRUE(WaitStatus("STC link broken")) << gateway.Stderr();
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

// bridgewatch logs a QueueCallerJoin event whole, at Info, from its AMI
// event task. With a standard error that nobody reads (a journal that has
// stopped taking lines) a large one fills the pipe, and the event task
// stays inside the write: the watchdog stops being fed until the reader
// comes back.
TEST_F(NotifyTest, BridgewatchEventTaskWedgedOnItsOutput) {
  auto pbx = e2e::StartPbx();
  ASSERT_TRUE(pbx);
  Console console;
  std::string fifo = dir_.path() + "/stderr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened first, so the daemon's open for writing does not wait.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::vector<std::string> env = Env();
  env.push_back("STDERR_FIFO=" + fifo);
  testproc::TempDir work;
  work.Write("configs/config.yaml", e2e::SiteConfig());
  testproc::ChildProcess bridgewatch(
      {.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$STDERR_FIFO\"", e2e::BridgewatchPath()},
       .cwd = work.path(),
       .env = env});
  auto drain = [&] {
    char buf[65536];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
  };
  ASSERT_TRUE(manager_.WaitFor("READY=1", 15s, &seen_));
  ASSERT_TRUE(WaitStatus("console linked · AMI logged in")) << testing::PrintToString(seen_);
  drain();
  EXPECT_LT(LongestWatchdogGap(3000ms), 2500ms);

  // Far more than the pipe holds, in one line.
  pbx->Emit(EventText({{"Event", "QueueCallerJoin"},
                       {"Queue", "support"},
                       {"Padding", std::string(256 * 1024, 'p')}}));
  std::string stuck;
  // A last feed may fall up to half the 4 s interval into the window, the
  // wedge being noticed only then; a fed daemon never goes 2.5 s unfed.
  auto gap = LongestWatchdogGap(6000ms, &stuck);
  EXPECT_GT(gap, 3000ms) << "the watchdog was fed while the event task was wedged";
  EXPECT_THAT(stuck, HasSubstr("· stuck: AMI event task busy for "));

  // The reader comes back: the line goes out and the watchdog is fed again.
  std::atomic<bool> stop{false};
  std::thread reading([&] {
    while (!stop) {
      drain();
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(manager_.WaitFor("WATCHDOG=1", 10s));
  EXPECT_LT(LongestWatchdogGap(3000ms), 2500ms);
  console.Quit();
  bridgewatch.Signal(SIGTERM);
  auto status = bridgewatch.Wait(10s);
  stop = true;
  reading.join();
  ::close(reader);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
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
