// What the AMI reader counts on: bytes wake only the first-made wait that
// has a thread in it, a kick only its own wait, a shutdown every wait.
#include "pkg/net/exclusive_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "pkg/net/tcp.h"
#include "pkg/net/test_support.h"

namespace netx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ExclusiveWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dialed = DialTcp("127.0.0.1", listener_.port());
    ASSERT_TRUE(dialed.has_value());
    near_ = std::move(*dialed);
    auto accepted = listener_.Accept();
    ASSERT_TRUE(accepted.has_value());
    far_ = std::move(*accepted);
    first_ = std::make_unique<ExclusiveWait>(near_.get());
    second_ = std::make_unique<ExclusiveWait>(near_.get());
    ASSERT_TRUE(first_->status().has_value());
  }

  // A thread waiting in `wait` for up to `within`; true when it woke.
  static std::future<bool> WaitIn(ExclusiveWait& wait, std::chrono::milliseconds within) {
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
  std::unique_ptr<ExclusiveWait> first_, second_;
};

TEST_F(ExclusiveWaitTest, BytesWakeTheFirstWaitThatHasAThread) {
  auto second = WaitIn(*second_, 400ms);
  auto first = WaitIn(*first_, 400ms);
  Arrive();
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(second.get());  // slept on until its deadline
  Take();

  auto alone = WaitIn(*second_, 5s);
  Arrive();
  EXPECT_TRUE(alone.get());
  Take();
}

TEST_F(ExclusiveWaitTest, AKickWakesItsOwnWaitOnlyAndIsClearedByIt) {
  auto first = WaitIn(*first_, 400ms);
  auto second = WaitIn(*second_, 5s);
  second_->Kick();
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(first.get());
  // A kick with nobody waiting ends the next wait at once, and only that.
  first_->Kick();
  EXPECT_TRUE(*first_->Wait(Clock::now() + 5s));
  EXPECT_FALSE(*first_->Wait(Clock::now() + 50ms));
}

TEST_F(ExclusiveWaitTest, ShutdownWakesEveryWait) {
  auto first = WaitIn(*first_, 5s);
  auto second = WaitIn(*second_, 5s);
  ::shutdown(near_.get(), SHUT_RDWR);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace netx
