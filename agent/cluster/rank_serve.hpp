#pragma once
// Serving the rank frames of a remote cluster driver: each is handed to this node's rank
// host on the blocking pool, with a time limit, and answered with one frame. The frames need
// only the pin that let the peer in; a reservation belongs to the peer that prepared it.

#include <optional>

#include "agent/cluster/rank_host.hpp"
#include "agent/peer/shared.hpp"
#include "agent/runtime/asio.hpp"
#include "protocol/peer/wire.hpp"

namespace cluster::rank_serve {

// Whether `frame` asks something of the rank host.
bool is_rank_request(const peer::wire::PeerFrame& frame);

// The answer to a rank request from `peer`. Where this node hosts no rank, every request is
// answered as by a host that cannot serve it.
runtime::Task<peer::wire::PeerFrame> answer(const agent::daemon::PeerShared& shared, fleet::NodeId peer, peer::wire::PeerFrame frame);

// The rank frames on the peer channel (`PeerShared::rank_service`): the answer to a rank
// request, nothing for any other frame.
runtime::Task<std::optional<peer::wire::PeerFrame>> serve_frame(
    std::shared_ptr<const agent::daemon::PeerShared> shared, peer::link::TlsStream& stream, fleet::NodeId peer,
    peer::wire::PeerFrame frame);

}  // namespace cluster::rank_serve
