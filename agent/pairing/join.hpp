#pragma once
// Joining through a running agent: a machine whose key is not pinned, let through the
// handshake while the join window is open, runs the pairing ceremony as initiator with the
// code minted on this agent's page. No person is asked here: a completed ceremony with the
// window's code is enough, and the verification words go to the log.

#include <memory>
#include <optional>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/window.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"

namespace agent::daemon::join {

using namespace std::chrono_literals;

// A join is abandoned where it stands once this has passed: no pin, no consumption.
inline constexpr runtime::Clock::duration kJoinLimit = 30s;

struct JoinOptions {
  // This node's pairing hello; `own_hello` when absent.
  std::optional<peer::pair::PeerFrame::Hello> hello;
  runtime::SharedClock clock = runtime::std_clock();
  runtime::Clock::duration limit = kJoinLimit;
  // Where the pin is written, so the disk never holds an I/O worker; never null.
  runtime::BlockingPool* pool = nullptr;
};

// Serves one unpinned caller on an accepted connection (handshake done): begins an attempt
// on the window, runs the ceremony as responder with that attempt's code and, once it
// completes, consumes that same invitation and pins the joiner with the grant chosen at
// minting. Reports nothing to the caller and never fails. It gives up by itself after
// `options.limit` (closing the socket, so the caller need not cancel a TLS operation); the
// caller drops the connection afterwards.
runtime::Task<void> serve_join(peer::link::TlsStream& stream, std::shared_ptr<const identity::Identity> id,
                               identity::PinStore pins, std::shared_ptr<joining::JoinWindow> window,
                               JoinOptions options = {});

}  // namespace agent::daemon::join
