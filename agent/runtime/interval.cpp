#include "agent/runtime/interval.hpp"

namespace runtime {

Interval::Interval(Clock& clock, Clock::duration period)
    : clock_(clock), period_(period), start_(clock.now()), next_(start_) {}

Task<Clock::time_point> Interval::tick() {
  if (clock_.now() < next_) co_await clock_.sleep_until(next_);
  Clock::time_point due = next_;
  // The first whole period after now: a tick covered by a long pass is dropped.
  auto periods = (clock_.now() - start_) / period_ + 1;
  next_ = start_ + periods * period_;
  co_return due;
}

}  // namespace runtime
