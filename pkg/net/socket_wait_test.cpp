// What the AMI reader counts on: bytes wake every wait that watches the
// socket, a paused one only once it resumes, a kick only its own wait, a
// shutdown every wait, paused or not.
#include "pkg/net/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace netx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SocketWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dialed = DialTcp("127.0.0.1", listener_.port());
    ASSERT_TRUE(dialed.has_value());
    near_ = std::move(*dialed);
    auto accepted = listener_.Accept();
    ASSERT_TRUE(accepted.has_value());
    far_ = std::move(*accepted);
    first_ = std::make_unique<SocketWait>(near_.get());
    second_ = std::make_unique<SocketWait>(near_.get());
    ASSERT_TRUE(first_->status().has_value());
  }

  // A thread waiting in `wait` for up to `within`; true when it woke.
  static std::future<bool> WaitIn(SocketWait& wait, std::chrono::milliseconds within) {
    auto future = std::async(std::launch::async, [&wait, within] {
      auto woke = wait.Wait(Clock::now() + within);
      return woke.has_value() && *woke;
    });
    std::this_thread::sleep_for(50ms);  // in its wait before anything arrives
    return future;
  }

  void Arrive() { ASSERT_EQ(::send(far_.get(), "x", 1, MSG_NOSIGNAL), 1); }
  void Take() {
    char byte;
    ASSERT_EQ(::recv(near_.get(), &byte, 1, MSG_DONTWAIT), 1);
  }

  testing::LoopbackListener listener_;
  Fd near_, far_;
  std::unique_ptr<SocketWait> first_, second_;
};

TEST_F(SocketWaitTest, APausedWaitSleepsThroughBytesAndWakesOnResumingWhileTheyAreThere) {
  ASSERT_TRUE(second_->Pause().has_value());
  auto first = WaitIn(*first_, 5s);
  auto paused = WaitIn(*second_, 5s);
  Arrive();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(paused.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(second_->Resume().has_value());
  EXPECT_TRUE(paused.get());
  Take();

  // Resumed, it watches again; with nothing there it sleeps to its deadline.
  EXPECT_FALSE(*second_->Wait(Clock::now() + 50ms));
  auto resumed = WaitIn(*second_, 5s);
  Arrive();
  EXPECT_TRUE(resumed.get());
  Take();
}

TEST_F(SocketWaitTest, AKickWakesItsOwnWaitOnlyAndIsClearedByIt) {
  auto first = WaitIn(*first_, 400ms);
  auto second = WaitIn(*second_, 5s);
  second_->Kick();
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(first.get());
  // A kick with nobody waiting ends the next wait at once, and only that.
  first_->Kick();
  EXPECT_TRUE(*first_->Wait(Clock::now() + 5s));
  EXPECT_FALSE(*first_->Wait(Clock::now() + 50ms));
  // A paused wait still takes its kick.
  ASSERT_TRUE(first_->Pause().has_value());
  first_->Kick();
  EXPECT_TRUE(*first_->Wait(Clock::now() + 5s));
}

// The timer behind the deadlines is armed by the earliest deadline still
// ahead: an earlier one set for a wait that ended already must neither end
// a later wait early nor leave it waiting past its own.
TEST_F(SocketWaitTest, EachWaitEndsAtItsOwnDeadline) {
  using std::chrono::milliseconds;
  auto waited = [&](milliseconds within) {
    auto started = Clock::now();
    auto woke = first_->Wait(started + within);
    EXPECT_TRUE(woke.has_value());
    EXPECT_FALSE(woke.value_or(true));
    return Clock::now() - started;
  };
  auto kicked_within = [&](milliseconds deadline) {
    first_->Kick();
    EXPECT_TRUE(*first_->Wait(Clock::now() + deadline));
  };

  EXPECT_GE(waited(100ms), 100ms);
  // Past its deadline, a wait still sees what is there, without waiting.
  first_->Kick();
  EXPECT_TRUE(*first_->Wait(Clock::now() - 1s));
  EXPECT_FALSE(*first_->Wait(Clock::now() - 1s));
  kicked_within(60s);  // the timer is left set a minute ahead
  EXPECT_LT(waited(50ms), 1s);
  kicked_within(100ms);  // and now 100 ms ahead
  auto later = waited(300ms);
  EXPECT_GE(later, 300ms);
  EXPECT_LT(later, 2s);
  // A wait without deadline sleeps through a timer left set, to its kick.
  kicked_within(50ms);
  auto endless = std::async(std::launch::async, [&] { return *first_->Wait(Deadline::max()); });
  EXPECT_EQ(endless.wait_for(300ms), std::future_status::timeout);
  first_->Kick();
  EXPECT_TRUE(endless.get());
}

TEST_F(SocketWaitTest, ShutdownWakesEveryWaitPausedOrNot) {
  ASSERT_TRUE(second_->Pause().has_value());
  auto first = WaitIn(*first_, 5s);
  auto second = WaitIn(*second_, 5s);
  ::shutdown(near_.get(), SHUT_RDWR);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace netx
