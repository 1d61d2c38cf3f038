#pragma once
// Serving one introduced peer connection: strictly one request frame, then its one reply.
// Launch control and its relay need the control grant of the peer's pin, read afresh for
// every request; anything a peer should not send ends the connection without a word.

#include <memory>

#include "agent/peer/shared.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/asio.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/peer/wire.hpp"

namespace agent::daemon::peer_serve {

// The control grant of `peer` on this node (`me`) in the pins as just read (or the error of
// reading them): success, or the sentence it is refused with.
base::Result<void, std::string> grant_in(const base::Result<identity::Pins>& pins, const fleet::NodeId& peer,
                                         const fleet::NodeId& me);

// The control grant of `peer` on this node, from peers.json read afresh on the blocking pool
// within the shared limit: a read that fails or does not finish in time refuses.
runtime::Task<base::Result<void, std::string>> grant_of(const PeerShared& shared, fleet::NodeId peer);

// The reply to `control{req}` from `peer`.
runtime::Task<msg::control::ControlRep> answer_control(const PeerShared& shared, fleet::NodeId peer,
                                                       msg::control::ControlReq req);

// The reply to `control_to{node, req}` from `peer`: the target's own reply, or this node's
// `relay_refused`.
runtime::Task<msg::control::ControlRep> relay_control(const PeerShared& shared, fleet::NodeId peer,
                                                      fleet::NodeId node, msg::control::ControlReq req);

// Returns when the connection is of no further use; the caller then drops it.
runtime::Task<> serve_peer(std::shared_ptr<const PeerShared> shared, peer::link::TlsStream& stream,
                           fleet::NodeId peer);

}  // namespace agent::daemon::peer_serve
