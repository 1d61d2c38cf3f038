#pragma once
// One dial of a known peer: the connection and the introductions, the frame the peer sends
// behind them, and what the fleet and the page learn of the outcome. Apart from the passes
// that schedule the dials (dialler.cpp): each side is a big unit of coroutines of its own.

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "agent/peer/dialler.hpp"
#include "agent/runtime/asio.hpp"
#include "base/result.hpp"

namespace agent::daemon {

// Dials `entry` at `addr`, then records and publishes what came of it.
runtime::Task<> dial_one(const DiallerInputs& in, fleet::DialTarget entry, boost::asio::ip::tcp::endpoint addr);

namespace dialling {

// A pass reads peers.json; a disk that takes longer is wedged and the pass is skipped.
inline constexpr std::chrono::seconds kFleetReadLimit{5};

// Runs `job` on the pool within `limit`; in place without one (tests that run no pool).
template <class F>
runtime::Task<base::Result<std::invoke_result_t<F&>>> blocking(const DiallerInputs& in, std::string what, F job) {
  if (!in.pool) co_return job();
  auto running = in.pool->run_for(*in.clock, std::move(what), kFleetReadLimit, std::move(job));
  auto got = co_await std::move(running);
  co_return got;
}

}  // namespace dialling
}  // namespace agent::daemon
