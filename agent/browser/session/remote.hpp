#pragma once
// Reaching another machine for the page: the pure conversions between page messages and the
// control messages the relay (`peer::relay::ControlRelay`) carries.

#include <cstdint>
#include <optional>
#include <utility>

#include "agent/peer/relay.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/msg/error.hpp"
#include "protocol/msg/server.hpp"

namespace session::remote {

using msg::control::ControlRep;
using msg::control::ControlReq;
using msg::error::AgentError;

using peer::relay::ControlRelay;
using peer::relay::Relayed;

// The target and the control request of one of the seven relayable messages that names a
// node with `on`; nothing for every other message.
std::optional<std::pair<::fleet::NodeId, ControlReq>> as_remote(const msg::ClientMsg& m);

// The page's message for a relayed reply: the local reply's form marked with `on` and `via`,
// the remote's error for a refusal, `invalid_message` for an answer of another kind.
msg::server::ServerMsg rep_to_msg(std::uint32_t id, const ::fleet::NodeId& target,
                                  const std::optional<::fleet::NodeId>& via, const ControlReq& req, ControlRep rep);

}  // namespace session::remote
