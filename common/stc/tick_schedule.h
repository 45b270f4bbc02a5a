// The beat times of a periodic sender: start + period, start + 2 * period,
// and so on. Beats never catch up: when sending one took longer than a
// period, one overdue beat goes out at once and the others are dropped, as
// with a ticker that holds at most one pending tick.
#pragma once

#include <chrono>

namespace stc {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  TickSchedule(Clock::time_point start, Clock::duration period)
      : period_(period), next_(start + period) {}

  // When the next beat is due (possibly already past).
  Clock::time_point next() const { return next_; }

  // Called when the beat that was due has been sent, at time now.
  void Advance(Clock::time_point now) {
    next_ += period_;
    if (next_ <= now) next_ += (now - next_) / period_ * period_;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace stc
