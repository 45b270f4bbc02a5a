#include "common/stc/tick_schedule.h"

#include <gtest/gtest.h>

namespace stc {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

TEST(TickScheduleTest, FirstBeatOnePeriodAfterStartThenOnTheGrid) {
  const Clock::time_point t0{};
  TickSchedule s(t0, 2s);
  EXPECT_EQ(s.next(), t0 + 2s);
  s.Advance(t0 + 2s + 5ms);
  EXPECT_EQ(s.next(), t0 + 4s);
  s.Advance(t0 + 5999ms);  // a slow send that still ended before the next tick
  EXPECT_EQ(s.next(), t0 + 6s);
}

TEST(TickScheduleTest, ABlockedSendDeliversOneOverdueBeatAndDropsTheRest) {
  const Clock::time_point t0{};
  TickSchedule s(t0, 2s);
  // The beat due at 2 s returns at 9.5 s: ticks at 4, 6 and 8 s fell due.
  s.Advance(t0 + 9500ms);
  EXPECT_LE(s.next(), t0 + 9500ms) << "one overdue beat goes out at once";
  EXPECT_EQ(s.next(), t0 + 8s);
  s.Advance(t0 + 9501ms);
  EXPECT_EQ(s.next(), t0 + 10s) << "the other overdue ticks are dropped";
}

TEST(TickScheduleTest, ASendEndingExactlyOnATickKeepsThatTick) {
  const Clock::time_point t0{};
  TickSchedule s(t0, 2s);
  s.Advance(t0 + 4s);
  EXPECT_EQ(s.next(), t0 + 4s);
  s.Advance(t0 + 4s + 1ms);
  EXPECT_EQ(s.next(), t0 + 6s);
}

}  // namespace
}  // namespace stc
