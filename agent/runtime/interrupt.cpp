/*
 * Suspends the awaiting task on a signal set local to the coroutine, whose end unregisters SIGINT.
 */
#include "agent/runtime/interrupt.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>

namespace runtime {

Task<> interrupted() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  co_await signals.async_wait(use_awaitable);
}

}  // namespace runtime
