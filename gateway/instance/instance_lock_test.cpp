// The lock with holders in this process and in another one, under names of
// the test's own so that runs beside each other (and a real gateway) never
// meet.
#include "gateway/instance/instance_lock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gateway::instance {
namespace {

std::string TestName(const char* what) {
  return fmt::format("stc-pbx-test-{}-{}", ::getpid(), what);
}

TEST(InstanceLockTest, ASecondTakerIsToldWhoHoldsIt) {
  const std::string name = TestName("here");
  EXPECT_FALSE(FindHolder(name).has_value());
  auto held = TakeLock(name);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  auto second = TakeLock(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("another gateway runs on this host (pid {})", ::getpid()));
  // Asked again and again, as --check runs would: still named.
  for (int i = 0; i < 20; ++i) {
    auto holder = FindHolder(name);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, ::getpid());
  }
  held->Reset();
  EXPECT_FALSE(FindHolder(name).has_value());
  EXPECT_TRUE(TakeLock(name).has_value());
}

// The lock goes with its process, even one that is killed.
TEST(InstanceLockTest, GoesWithItsProcess) {
  const std::string name = TestName("child");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = TakeLock(name);
    const char ok = held ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  auto holder = FindHolder(name);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->pid, child);
  EXPECT_EQ(Describe(*holder), fmt::format("pid {}", child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(FindHolder(name).has_value());
  EXPECT_TRUE(TakeLock(name).has_value());
}

}  // namespace
}  // namespace gateway::instance
