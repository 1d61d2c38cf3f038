#pragma once
// The operations a greeted session answers on this machine, one overload per message kind,
// each defined beside the others of its room: fleet and pairing in fleet_ops.cpp; launch,
// cluster and telemetry in launch_ops.cpp; the relay to other machines in relay.cpp. The
// dispatch in session.cpp only picks the overload. A room whose service is not in the
// server state answers as the session does without that service.

#include <cstdint>
#include <optional>

#include "agent/browser/session/session.hpp"
#include "protocol/fleet.hpp"

namespace session::ops {

using runtime::Task;
using M = ClientMsg;

// The greeting's own messages, in session.cpp.
Task<ServerMsg> local(Session& s, const M::Hello& m);
Task<ServerMsg> local(Session& s, const M::ListRecipes& m);

// Fleet and pairing.
Task<ServerMsg> local(Session& s, const M::ListNodes& m);
Task<ServerMsg> local(Session& s, const M::WatchFleet& m);
Task<ServerMsg> local(Session& s, const M::PairPeer& m);
Task<ServerMsg> local(Session& s, const M::PairPeerAt& m);
Task<ServerMsg> local(Session& s, const M::MintJoinCode& m);
Task<ServerMsg> local(Session& s, const M::ConfirmPairing& m);
Task<ServerMsg> local(Session& s, const M::RejectPairing& m);
Task<ServerMsg> local(Session& s, const M::RevokeJoinCode& m);
Task<ServerMsg> local(Session& s, const M::UnpairPeer& m);

// Launch control on this machine, cluster ceremonies, launch telemetry.
Task<ServerMsg> local(Session& s, const M::Preview& m);
Task<ServerMsg> local(Session& s, const M::Launch& m);
Task<ServerMsg> local(Session& s, const M::Stop& m);
Task<ServerMsg> local(Session& s, const M::Status& m);
Task<ServerMsg> local(Session& s, const M::PreviewCluster& m);
Task<ServerMsg> local(Session& s, const M::PrepareCluster& m);
Task<ServerMsg> local(Session& s, const M::CommitCluster& m);
Task<ServerMsg> local(Session& s, const M::AbortCluster& m);
Task<ServerMsg> local(Session& s, const M::StopCluster& m);
Task<ServerMsg> local(Session& s, const M::LaunchStats& m);
Task<ServerMsg> local(Session& s, const M::LaunchLogs& m);

// The node a relayable request names with `on`; nothing for every other message.
std::optional<::fleet::NodeId> relay_target(const ClientMsg& m);
// The reply of a request for `target` from another machine; nothing when `target` is this
// machine, and the request is then served here.
Task<std::optional<ServerMsg>> relay(Session& s, const ClientMsg& m, const ::fleet::NodeId& target);

}  // namespace session::ops
