#pragma once
// The browser listener: bound on the IPv4 loopback address only, and served until the
// interrupt signal. Its HTTP side has one route, GET `/ws`, which becomes a WebSocket only
// for a loopback peer that passes the Host and Origin guard.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "agent/browser/state.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "base/result.hpp"

namespace server {

using Listener = runtime::asio::ip::tcp::acceptor;

// Binds 127.0.0.1:`port`. Any failure carries the context that tells the user another
// agent probably holds the port, whatever the system's cause.
base::Result<Listener> bind(const runtime::Executor& ex, std::uint16_t port);

struct ServeOptions {
  runtime::SharedClock clock = runtime::std_clock();
  // How long one connection may take to send its request and take the answer.
  runtime::Clock::duration exchange_limit = std::chrono::seconds(10);
};

// Serves until `stop` completes; then stops accepting and lets the HTTP exchanges still
// under way finish (upgraded WebSockets are not waited for). Fails with "the agent listener
// stopped unexpectedly".
runtime::Task<base::Status> serve(Listener listener, std::shared_ptr<const ServerState> state, runtime::Task<> stop,
                                  ServeOptions options = {});

// Completes on the interrupt signal (at once when no handler can be installed).
runtime::Task<> shutdown_signal();

}  // namespace server
