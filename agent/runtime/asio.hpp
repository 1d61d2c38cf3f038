#pragma once
// The one place the agent's tasks name Boost.Asio from: every room awaits the same
// awaitable type on the same executor, so these aliases keep their signatures short.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
inline constexpr auto& use_awaitable = asio::use_awaitable;

}  // namespace runtime
