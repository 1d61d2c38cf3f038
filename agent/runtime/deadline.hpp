#pragma once
// A deadline is a race between an operation and a sleep on the agent's clock: whichever
// finishes first wins and the other is cancelled where it stands. The sleep loses quietly,
// without an exception, since it loses on every operation that finishes in time.

#include <memory>
#include <optional>
#include <variant>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/expire.hpp"

namespace runtime {

// True when the operation finished within `limit`. The race is compiled once, in
// deadline.cpp: instantiated in each caller it cost each one seconds of compiling.
Task<bool> with_deadline(Clock& clock, Task<> op, Clock::duration limit);

namespace detail {

// The operation with its result set aside, so that every deadline is the one race above:
// a race per result type costs each source that sets a deadline seconds of compiling.
template <class T>
Task<> keep_result(Task<T> op, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

}  // namespace detail

// The operation's result, or nothing when `limit` passed first.
template <class T>
Task<std::optional<T>> with_deadline(Clock& clock, Task<T> op, Clock::duration limit) {
  auto out = std::make_shared<std::optional<T>>();
  if (!co_await with_deadline(clock, detail::keep_result(std::move(op), out), limit)) co_return std::nullopt;
  co_return std::move(*out);
}

}  // namespace runtime
