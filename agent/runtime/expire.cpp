#include "agent/runtime/expire.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace runtime {

Task<bool> expire_at(Clock& clock, Clock::time_point t) {
  if (dynamic_cast<StdClock*>(&clock)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    co_return !ec;
  }
  // Other clocks (the tests' fake one) cancel by throwing; that path is not a hot one.
  try {
    co_await clock.sleep_until(t);
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

}  // namespace runtime
