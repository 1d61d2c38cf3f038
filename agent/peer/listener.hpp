#pragma once
// The peer listener: the agent's server end of the peer channel. It binds the peer port on
// every IPv4 interface (saying once why it cannot, then retrying), accepts with pinned mutual
// TLS, and gives every connection a task of its own: a pinned caller is introduced and
// served, any other caller that got through the handshake (a join code is open) goes to the
// join service. Hosts on the network reach this port before they have proved anything, so
// every wait before that proof has a deadline and such connections are capped in number.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "agent/peer/shared.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/watch.hpp"
#include "protocol/peer/wire.hpp"

namespace agent::daemon {

using namespace std::chrono_literals;

// The join service for a caller whose key is not pinned; the connection is closed when it
// returns. The stream is borrowed for the call.
using JoinService = std::function<runtime::Task<>(peer::link::TlsStream&)>;

// Until a join service is bound: the caller is disconnected at once.
JoinService no_join_service();

struct ListenerLimits {
  runtime::Clock::duration retry = 5s;
  runtime::Clock::duration handshake = peer::link::kAcceptHandshake;
  // A pinned caller's hello must arrive this soon after the handshake.
  runtime::Clock::duration first_frame = 10s;
  runtime::Clock::duration join = 30s;
  // Reading peers.json to decide whether the caller is pinned.
  runtime::Clock::duration pins = 5s;
  // Connections that have not yet proved a pinned key; past it a newcomer is closed, or takes
  // the place of the one from a source holding more than its own that has made the least
  // progress for longest (peer/gate.hpp).
  std::size_t unauthenticated = 64;
  // Of those, from one source address: a host on the network cannot hold
  // every slot and keep the pinned peers out.
  std::size_t unauthenticated_per_source = 8;
  // Tasks of connections that have proved nothing, held or given way and not yet ended: at
  // it the listener accepts no more until some end, so that connections given way cannot pile up.
  std::size_t unauthenticated_tasks = 128;
};

struct ListenerInputs {
  identity::PinStore pins;
  // Whether a join code is open: only then does a caller whose key is not pinned get through
  // the handshake to the join service. None: never.
  std::function<bool()> join_open;
  std::shared_ptr<const identity::Identity> identity;
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<const PeerShared> shared;
  std::uint16_t port = 0;
  JoinService join = no_join_service();
  // For the read of peers.json; never null.
  runtime::BlockingPool* pool = nullptr;
  ListenerLimits limits;
  // Where the port the listener has bound is told, once it has (0 until then).
  runtime::Watch<std::uint16_t>::Sender accepting = runtime::Watch<std::uint16_t>::make(0);
  // Tests bind loopback; the agent binds every IPv4 interface.
  std::string address = "0.0.0.0";
};

// "peer channel disabled: …" for a failed bind of `port`, by the kind of the error, followed
// by the retry line.
std::string bind_failure_text(const std::error_code& ec, std::uint16_t port);
// The pause after an accept error, given the previous one (0 after a success): 10 ms, doubling, at most 1000.
std::uint64_t next_backoff(std::uint64_t previous_ms);

// Never completes, unless the TLS configuration cannot be built.
runtime::Task<> peer_listener(ListenerInputs in);

}  // namespace agent::daemon
