#pragma once
// The sleeping side of a deadline race that loses quietly. The losing side of every race is
// cancelled, and a cancelled `Clock::sleep_until` throws; on the path every connection takes
// that exception costs more than the connection's own work. This wait returns false instead.

#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"

namespace runtime {

// True when `t` came, false when the wait was cancelled first.
Task<bool> expire_at(Clock& clock, Clock::time_point t);
inline Task<bool> expire_after(Clock& clock, Clock::duration d) { return expire_at(clock, clock.now() + d); }

}  // namespace runtime
