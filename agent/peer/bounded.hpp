#pragma once
// Waits on a peer socket that end at an instant of the caller's clock. The socket is closed
// when time runs out, so an operation that does not heed cancellation (a TLS handshake or
// read) ends all the same; the stream is of no further use then.

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/peer/frame.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/expire.hpp"
#include "base/result.hpp"

namespace peer::bounded {

// A connect whose failure is a value, to race under `within`.
inline runtime::Task<boost::system::error_code> connect(boost::asio::ip::tcp::socket& socket,
                                                        boost::asio::ip::tcp::endpoint addr) {
  auto [ec] = co_await socket.async_connect(addr, boost::asio::as_tuple(runtime::use_awaitable));
  co_return ec;
}

inline runtime::Task<> close_at(runtime::Clock& clock, runtime::Clock::time_point at,
                                boost::asio::ip::tcp::socket& socket) {
  // A cancelled wait (the operation won) closes nothing.
  if (!co_await runtime::expire_at(clock, at)) co_return;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// True when the operation finished before `at`.
inline runtime::Task<bool> until(runtime::Clock& clock, runtime::Clock::time_point at,
                                 boost::asio::ip::tcp::socket& socket, runtime::Task<> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto closing = close_at(clock, at, socket);
  auto race = std::move(op) || std::move(closing);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

// The operation's result, or nothing when `at` came first. The result waits aside, so that
// every result type shares the one race above.
template <class T>
runtime::Task<std::optional<T>> until(runtime::Clock& clock, runtime::Clock::time_point at,
                                      boost::asio::ip::tcp::socket& socket, runtime::Task<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  auto keeping = runtime::detail::keep_result(std::move(op), out);
  if (!co_await until(clock, at, socket, std::move(keeping))) co_return std::nullopt;
  co_return std::move(*out);
}

// As `until`, with the instant `limit` from now.
template <class T>
runtime::Task<std::optional<T>> within(runtime::Clock& clock, runtime::Clock::duration limit,
                                       boost::asio::ip::tcp::socket& socket, runtime::Task<T> op) {
  return until(clock, clock.now() + limit, socket, std::move(op));
}

// One frame, or nothing when `at` came first.
template <class Stream>
runtime::Task<std::optional<base::Result<wire::PeerFrame>>> read_frame_until(Stream& stream, runtime::Clock& clock,
                                                                             runtime::Clock::time_point at) {
  auto reading = wire::read_frame(stream);
  auto got = co_await until(clock, at, stream.next_layer(), std::move(reading));
  co_return got;
}

}  // namespace peer::bounded
