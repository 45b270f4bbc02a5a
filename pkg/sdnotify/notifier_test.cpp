/*
 * Steers Notifier through environment variables and reads what arrives at a TestListener's socket.
 * The environment is read once in FromEnvironment, so each test sets its variables before building
 * the notifier. The tests that expect an enabled notifier also need libsystemd to load.
 */
#include "pkg/sdnotify/notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/sdnotify/test_listener.h"
#include "tests/env/temp_dir.h"

namespace sdnotify {
namespace {

using std::chrono::milliseconds;

class NotifierTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so values left behind would reach the next test.
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  testenv::TempDir dir_;
};

TEST_F(NotifierTest, WithoutSocketNothingIsEnabled) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  Notifier n = Notifier::FromEnvironment();
  EXPECT_FALSE(n.enabled());
  // WATCHDOG_USEC alone has no effect: without a socket FromEnvironment returns before it asks for
  // the interval.
  EXPECT_FALSE(n.watchdog_interval());
  n.Ready();  // must not crash or send anywhere
  n.Watchdog();
}

TEST_F(NotifierTest, SendsReadyStatusAndWatchdogToTheSocket) {
  TestListener manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.ok());
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "3000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  Notifier n = Notifier::FromEnvironment();
  ASSERT_TRUE(n.enabled());
  ASSERT_TRUE(n.watchdog_interval());
  EXPECT_EQ(n.watchdog_interval()->count(), 3000000);

  n.Ready();
  EXPECT_EQ(manager.Next(milliseconds(2000)), "READY=1");
  // The text holds what could pass for a second assignment; it must arrive inside the status
  // value.
  n.Status("STC linked\nforged=1");
  EXPECT_EQ(manager.Next(milliseconds(2000)), "STATUS=STC linked forged=1");
  n.Watchdog();
  EXPECT_EQ(manager.Next(milliseconds(2000)), "WATCHDOG=1");
}

TEST_F(NotifierTest, WatchdogMeantForAnotherProcessIsIgnored) {
  TestListener manager(dir_.path() + "/notify");
  ASSERT_TRUE(manager.ok());
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "3000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
  Notifier n = Notifier::FromEnvironment();
  EXPECT_TRUE(n.enabled());
  EXPECT_FALSE(n.watchdog_interval());
  n.Watchdog();
  // Next returns "" on time-out, so this waits briefly to show that nothing was sent.
  EXPECT_EQ(manager.Next(milliseconds(200)), "");
}

}  // namespace
}  // namespace sdnotify
