/*
 * Races an operation against a sleep and reports the winner: index 0, the left operand, is the
 * operation.
 */
#include "agent/runtime/deadline.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace runtime {

Task<bool> with_deadline(Clock& clock, Task<> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || runtime::expire_after(clock, limit));
  co_return r.index() == 0;
}

}  // namespace runtime
