#pragma once
// Waits on a peer socket that end at an instant of the caller's clock. The socket is closed
// when time runs out, so an operation that does not heed cancellation (a TLS handshake or
// read) ends all the same; the stream is of no further use then.

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "agent/peer/frame.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/expire.hpp"
#include "base/result.hpp"

namespace peer::bounded {

// A connect whose failure is a value, to race under `within`.
runtime::Task<boost::system::error_code> connect(boost::asio::ip::tcp::socket& socket,
                                                 boost::asio::ip::tcp::endpoint addr);

// True when the operation finished before `at`. Compiled once, in bounded.cpp, like the
// other waits here that are not templates: each is a race of Asio's operators, seconds of
// compiling in every unit that instantiated it.
runtime::Task<bool> until(runtime::Clock& clock, runtime::Clock::time_point at, boost::asio::ip::tcp::socket& socket,
                          runtime::Task<> op);
// The same for an operation waiting on `acceptor`, which is closed when `at` comes first.
runtime::Task<bool> until(runtime::Clock& clock, runtime::Clock::time_point at, boost::asio::ip::tcp::acceptor& acceptor,
                          runtime::Task<> op);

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
runtime::Task<std::optional<base::Result<wire::PeerFrame>>> read_frame_until(wire::TlsStream& stream,
                                                                             runtime::Clock& clock,
                                                                             runtime::Clock::time_point at);

}  // namespace peer::bounded
