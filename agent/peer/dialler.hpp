#pragma once
// The fleet dialler keeps the agent's view of its paired machines fresh: every 5 s it dials
// each pinned peer the fleet knows an address for, one after another, exchanges
// introductions, takes the vitals the peer sends behind its hello, records what it learned
// and tells the open pages. It prints nothing, and no connection outlives its exchange.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/peer/shared.hpp"
#include "agent/fleet/local.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/broadcast.hpp"
#include "protocol/msg/server.hpp"
#include "protocol/peer/wire.hpp"

namespace agent::daemon {

using namespace std::chrono_literals;

struct DiallerInputs {
  identity::PinStore pins;
  std::string accelerator;
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<const identity::Identity> identity;
  runtime::Broadcast<msg::server::ServerMsg>::Sender events;
  std::uint16_t peer_port = 0;
  runtime::SharedClock clock = runtime::std_clock();
  // Where `peers.json` is rewritten; none rewrites it on the dialler's task.
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<ReachedPeers> reached = std::make_shared<ReachedPeers>();
  runtime::Clock::duration period = 5s;
  peer::link::Deadlines limits;
  runtime::Clock::duration vitals = 500ms;
};

// Where to dial an entry: its address text as an IP address with the entry's port, else
// this agent's own; or an address text that names a port itself ("127.0.0.1:34501",
// "[::1]:34501"), for a peer that listens on a port of its own. Nothing for anything else.
std::optional<peer::link::tcp::endpoint> dial_address(const fleet::DialTarget& entry, std::uint16_t own_port);

// One pass over the dialable peers.
runtime::Task<> dial_pass(const DiallerInputs& in);

// Never completes.
runtime::Task<> fleet_dialler(DiallerInputs in);

}  // namespace agent::daemon
