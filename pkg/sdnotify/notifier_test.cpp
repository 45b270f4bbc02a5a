/*
 * Checks the notifier against a real datagram socket that plays the service manager. The tests set
 * the environment first and only then call FromEnvironment, because the notifier keeps what it
 * read at that moment. They then compare the datagrams that arrive, or show that none does.
 */
#include "pkg/sdnotify/notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "pkg/sdnotify/test_listener.h"
#include "tests/env/temp_dir.h"

namespace sdnotify {
namespace {

using std::chrono::milliseconds;

// The variables belong to the whole process, so they are removed after each test to keep one
// test's socket or watchdog out of the next.
class NotifierTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  testenv::TempDir dir_;
};

// The interval is set here on purpose: without a socket FromEnvironment returns before it looks at
// the watchdog, so the interval stays empty.
TEST_F(NotifierTest, WithoutSocketNothingIsEnabled) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  Notifier n = Notifier::FromEnvironment();
  EXPECT_FALSE(n.enabled());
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
  // The newline becomes a blank, so the second part stays inside the status text instead of
  // becoming an assignment of its own.
  n.Status("STC linked\nforged=1");
  EXPECT_EQ(manager.Next(milliseconds(2000)), "STATUS=STC linked forged=1");
  n.Watchdog();
  EXPECT_EQ(manager.Next(milliseconds(2000)), "WATCHDOG=1");
}

// The process id is off by one, so the socket is enabled but no interval is taken, and Watchdog
// then sends nothing.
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
  EXPECT_EQ(manager.Next(milliseconds(200)), "");
}

// A manager that reads nothing (its queue full) or is gone never holds the
// sender: each notification is lost instead, and the next one that finds
// room arrives.
TEST_F(NotifierTest, AFullOrMissingSocketNeverHoldsTheSender) {
  auto manager = std::make_unique<TestListener>(dir_.path() + "/notify");
  ASSERT_TRUE(manager->ok());
  ::setenv("NOTIFY_SOCKET", manager->path().c_str(), 1);
  Notifier n = Notifier::FromEnvironment();
  ASSERT_TRUE(n.enabled());
  // Fill the manager's queue from a socket of our own.
  netx::Fd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, manager->path().c_str(), sizeof addr.sun_path - 1);
  int queued = 0;
  while (::sendto(filler.get(), "X=1", 3, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) == 3) {
    ++queued;
  }
  // The loop must have ended because the queue was full, not through some other error; otherwise
  // the rest would prove nothing.
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_GT(queued, 0);

  // Sending runs on another thread so that a blocked call shows up as a time-out of the wait
  // below.
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      n.Ready();
      n.Status("full");
    }
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a notification waited for room";
  // Reading exactly the filler's datagrams empties the queue; anything after them would be one of
  // the 200 notifications sent while it was full.
  for (int i = 0; i < queued; ++i) ASSERT_EQ(manager->Next(milliseconds(2000)), "X=1");
  EXPECT_EQ(manager->Next(milliseconds(100)), "") << "what found no room was lost";
  n.Status("room again");
  EXPECT_EQ(manager->Next(milliseconds(2000)), "STATUS=room again");

  manager.reset();  // the manager is gone
  n.Ready();
  n.Status("nobody");
}

}  // namespace
}  // namespace sdnotify
