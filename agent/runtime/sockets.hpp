#pragma once
// Sockets that are close-on-exec from the moment they are made. Asio opens and accepts without
// the flag, so a child started meanwhile on another thread (the vitals sampler's `docker`, a
// build) would inherit them; a helper it leaves behind then holds the agent's ports after the
// agent has gone, and the next agent cannot bind them.

#include <optional>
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

// A connection taken off a listening socket's queue, not yet given to any reactor: its
// descriptor (close-on-exec, owned by the caller) and where it came from.
struct Taken {
  int fd = -1;
  asio::ip::tcp::endpoint peer;
};
// The next connection queued on `acceptor`, without waiting: none when the queue is empty
// (`ec` clear) or on an error that ends the accepting (`ec` set). Costs one system call, so
// that a queue a flood keeps full is drained at the kernel's pace rather than the reactor's.
std::optional<Taken> take_queued(asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace runtime
