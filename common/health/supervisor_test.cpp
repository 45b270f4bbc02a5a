/*
 * Runs single supervisor turns against a test listener in the service manager's place and compares
 * the datagrams it receives. The fixture points the notifier at the listener through the
 * environment and sets a watchdog of 200 ms. Turn calls SuperviseOnce directly, so no supervisor
 * thread runs, and last_ carries the last line sent from one turn to the next.
 */
#include "common/health/supervisor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/health/status_text.h"
#include "pkg/net/fd.h"
#include "pkg/sdnotify/test_listener.h"
#include "tests/env/temp_dir.h"

namespace health {
namespace {

using std::chrono::milliseconds;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.ok());
    ::setenv("NOTIFY_SOCKET", manager_.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    // Has to follow the setenv calls, since the notifier takes its settings from them.
    notifier_ = sdnotify::Notifier::FromEnvironment();
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  std::vector<std::string> Turn() {
    SuperviseOnce(notifier_, state_, BridgewatchStatus, monitor_, last_);
    std::vector<std::string> got;
    for (std::string d; !(d = manager_.Next(milliseconds(50))).empty();) got.push_back(d);
    return got;
  }

  // Declared before the listener, whose socket path lies in it, and so destroyed after it.
  testenv::TempDir dir_;
  sdnotify::TestListener manager_{dir_.path() + "/notify"};
  sdnotify::Notifier notifier_;
  DaemonState state_;
  sdnotify::ProgressMonitor monitor_;
  std::string last_;
};

TEST_F(SupervisorTest, BusyLimitIsHalfTheWatchdogInterval) {
  EXPECT_EQ(BusyLimit(notifier_), milliseconds(100));
  EXPECT_EQ(BusyLimit(sdnotify::Notifier()), milliseconds(60000));
}

TEST_F(SupervisorTest, StatusOnlyWhenItChangesKeepAliveOnlyWhileTasksProgress) {
  sdnotify::Task& events = monitor_.Register("ami events", BusyLimit(notifier_));
  using V = std::vector<std::string>;
  EXPECT_EQ(Turn(), (V{"STATUS=console connecting · AMI connecting · 0 bridges", "WATCHDOG=1"}));
  EXPECT_EQ(Turn(), (V{"WATCHDOG=1"}));
  state_.SetBridges(3);
  EXPECT_EQ(Turn(), (V{"STATUS=console connecting · AMI connecting · 3 bridges", "WATCHDOG=1"}));
  {
    sdnotify::Task::Busy wedged(events);
    // 150 ms is past the busy limit of 100 ms, half the watchdog interval, so the task counts as
    // stuck.
    std::this_thread::sleep_for(milliseconds(150));
    V got = Turn();
    // One datagram only: the status line changed, and the keep-alive is withheld.
    ASSERT_EQ(got.size(), 1u);
    // Only the start is compared, since the busy time after it varies.
    EXPECT_EQ(got[0].rfind("STATUS=console connecting · AMI connecting · 3 bridges · stuck: ami "
                           "events busy for ",
                           0),
              0u)
        << got[0];
  }
  // Without the stuck suffix the text differs from the last one sent, so the line goes out again
  // though the bridge count is the same.
  EXPECT_EQ(Turn(), (V{"STATUS=console connecting · AMI connecting · 3 bridges", "WATCHDOG=1"}));
}

// A manager whose queue is full loses what is sent meanwhile; the status
// line that changed then goes out again once there is room, since it may
// be the last change for a long while.
TEST_F(SupervisorTest, AStatusLineThatFoundNoRoomIsSentAgain) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Turn(), (V{"STATUS=console connecting · AMI connecting · 0 bridges", "WATCHDOG=1"}));
  netx::Fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, manager_.path().c_str(), sizeof addr.sun_path - 1);
  int queued = 0;
  // MSG_DONTWAIT makes a full queue fail the call instead of blocking, which ends the loop.
  while (::sendto(filler.get(), "X=1", 3, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) == 3) {
    ++queued;
  }
  ASSERT_GT(queued, 0);
  state_.SetBridges(3);
  // Turn drains the fillers only after its own sends found no room, so last_ keeps the old line
  // and the next turn sends the new one.
  EXPECT_EQ(Turn(), V(queued, "X=1")) << "the full queue took nothing more";
  EXPECT_EQ(Turn(), (V{"STATUS=console connecting · AMI connecting · 3 bridges", "WATCHDOG=1"}));
}

TEST_F(SupervisorTest, NothingStartsWithoutAServiceManager) {
  sdnotify::Notifier none;
  EXPECT_FALSE(StartSupervisor(none, state_, BridgewatchStatus, monitor_));
}

}  // namespace
}  // namespace health
