#pragma once
// `agent pair`'s side of a pairing: its own listener on the peer port, one connection at a
// time, each a fresh ceremony as responder with the same code, until one completes, three
// have failed, or the whole wait runs out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/clock.hpp"

namespace pairing {

using namespace std::chrono_literals;

struct WaitLimits {
  // Everything from the start of waiting to a completed ceremony.
  runtime::Clock::duration whole = 120s;
  std::uint32_t attempts = 3;
  // One connection's handshake, within the whole.
  runtime::Clock::duration handshake = peer::link::kAcceptHandshake;
};

// "{} connections failed to pair; the code is spent. Run `corvanectl agent pair` again for a
// fresh one." with `attempts`.
std::string code_spent(std::uint32_t attempts);

// "{} seconds" texts count whole seconds of `whole`.
// Fails with "nobody paired within {} seconds", or "{} connections failed to pair; the code
// is spent. Run `corvanectl agent pair` again for a fresh one." over the last attempt's
// error. Each earlier failed attempt is told through `say` as "  a connection did not pair
// ({}); still waiting ({} of {} attempts used)". A TLS configuration that cannot be built
// is returned as it is.
runtime::Task<base::Result<peer::pair::PairingOutcome>> wait_for_pairing(
    peer::link::tcp::acceptor& acceptor, const identity::Identity& id, identity::PinStore pins, std::string code,
    peer::pair::PeerFrame::Hello hello, runtime::Clock& clock, WaitLimits limits,
    std::function<void(std::string_view)> say);

}  // namespace pairing
