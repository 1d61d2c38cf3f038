#pragma once
// A repeating timer whose first tick is due at once. Ticks fall on the start instant plus
// whole periods; when a pass overran, the late tick fires once and the ones it covered are
// skipped, never made up in a burst.

#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"

namespace runtime {

class Interval {
 public:
  Interval(Clock& clock, Clock::duration period);
  // Waits for the next tick and returns the instant it was due.
  Task<Clock::time_point> tick();

 private:
  Clock& clock_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace runtime
