#pragma once
// Sockets that are close-on-exec from the moment they are made. Asio opens and accepts without
// the flag, so a child started meanwhile on another thread (the vitals sampler's `docker`, a
// build) would inherit them; a helper it leaves behind then holds the agent's ports after the
// agent has gone, and the next agent cannot bind them.

#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "agent/runtime/asio.hpp"

namespace runtime {

// Opens `s` for `protocol`; the error of the failure, or none.
boost::system::error_code open_cloexec(asio::ip::tcp::acceptor& s, const asio::ip::tcp& protocol);
boost::system::error_code open_cloexec(asio::ip::tcp::socket& s, const asio::ip::tcp& protocol);
boost::system::error_code open_cloexec(asio::ip::udp::socket& s, const asio::ip::udp& protocol);

// The next connection on `acceptor`, as a socket of `ex`, or the error that ended the wait
// (`operation_aborted` once the acceptor is closed or the wait cancelled). A connection reset
// while it was queued is skipped, as Asio's own accept skips it.
Task<std::tuple<boost::system::error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor,
                                                                                  Executor ex);

}  // namespace runtime
