/*
 * Checks the monitor with real sleeps against limits of tens of milliseconds. A sleep lasts at
 * least as long as asked, so a task expected to be stuck is well past its limit when it is
 * examined.
 */
#include "pkg/sdnotify/progress.h"

#include <gtest/gtest.h>

#include <thread>

namespace sdnotify {
namespace {

using std::chrono::milliseconds;

TEST(ProgressMonitorTest, IdleTasksThatMakeNoCallsStayHealthy) {
  ProgressMonitor monitor;
  monitor.Register("ami events", milliseconds(30));
  // Twice the limit passes, but the task is never busy and promised no beats.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_TRUE(monitor.Healthy()) << monitor.Stuck();
}

TEST(ProgressMonitorTest, ACallThatOutlastsItsLimitIsStuckUntilItReturns) {
  ProgressMonitor monitor;
  Task& events = monitor.Register("ami events", milliseconds(30));
  monitor.Register("signal wait", milliseconds(30));
  {
    Task::Busy busy(events);
    EXPECT_TRUE(monitor.Healthy());
    std::this_thread::sleep_for(milliseconds(60));
    // Only the start is compared, because the number of milliseconds varies from run to run.
    EXPECT_EQ(monitor.Stuck().rfind("ami events busy for ", 0), 0u) << monitor.Stuck();
    {
      // A nested call does not restart the clock.
      Task::Busy inner(events);
      EXPECT_FALSE(monitor.Healthy());
    }
    // The inner scope's end lowers the depth from 2 to 1, so the outer start time still stands.
    EXPECT_FALSE(monitor.Healthy());
  }
  EXPECT_TRUE(monitor.Healthy()) << monitor.Stuck();
}

TEST(ProgressMonitorTest, ATaskThatPromisedBeatsIsStuckWhenTheyStop) {
  ProgressMonitor monitor;
  Task& wait = monitor.Register("signal wait", milliseconds(1000), milliseconds(40));
  // Four rounds of 15 ms add up to 60, past the limit of 40, so only the beats keep the task
  // healthy.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(15));
    wait.Beat();
    EXPECT_TRUE(monitor.Healthy()) << monitor.Stuck();
  }
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(monitor.Stuck().rfind("signal wait silent for ", 0), 0u) << monitor.Stuck();
  wait.Beat();
  EXPECT_TRUE(monitor.Healthy());
}

TEST(ProgressMonitorTest, ReportsEveryStuckTaskAcrossThreads) {
  ProgressMonitor monitor;
  Task& a = monitor.Register("a", milliseconds(20));
  Task& b = monitor.Register("b", milliseconds(20));
  std::atomic<bool> release{false};
  auto hold = [&](Task& t) {
    Task::Busy busy(t);
    while (!release) std::this_thread::sleep_for(milliseconds(5));
  };
  std::thread ta(hold, std::ref(a)), tb(hold, std::ref(b));
  std::this_thread::sleep_for(milliseconds(60));
  // Taken while both threads are still held, since releasing them clears the state to be reported.
  std::string stuck = monitor.Stuck();
  release = true;
  ta.join();
  tb.join();
  EXPECT_NE(stuck.find("a busy"), std::string::npos) << stuck;
  EXPECT_NE(stuck.find("b busy"), std::string::npos) << stuck;
  EXPECT_TRUE(monitor.Healthy());
}

}  // namespace
}  // namespace sdnotify
