#pragma once
// A deadline is a race between an operation and a sleep on the agent's clock: whichever
// finishes first wins and the other is cancelled where it stands. The sleep loses quietly,
// without an exception, since it loses on every operation that finishes in time.

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/expire.hpp"

namespace runtime {

// The operation's result, or nothing when `limit` passed first.
template <class T>
Task<std::optional<T>> with_deadline(Clock& clock, Task<T> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || runtime::expire_after(clock, limit));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

// True when the operation finished within `limit`.
inline Task<bool> with_deadline(Clock& clock, Task<> op, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || runtime::expire_after(clock, limit));
  co_return r.index() == 0;
}

}  // namespace runtime
