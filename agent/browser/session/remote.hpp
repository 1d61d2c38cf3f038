#pragma once
// Reaching another machine for the page: the control relay a session hands a request for
// another node to, and the pure conversions between page messages and control messages.

#include <cstdint>
#include <optional>
#include <utility>

#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/msg/error.hpp"
#include "protocol/msg/server.hpp"

namespace session::remote {

using msg::control::ControlRep;
using msg::control::ControlReq;
using msg::error::AgentError;

// What another machine answered, and the peer it went through when it was not reached directly.
struct Relayed {
  ControlRep rep;
  std::optional<::fleet::NodeId> via;
};

class ControlRelay {
 public:
  virtual ~ControlRelay() = default;
  // Every failure is an agent error; a remote refusal is a reply.
  virtual runtime::Task<base::Result<Relayed, AgentError>> control(::fleet::NodeId target, ControlReq req) = 0;
};

// The target and the control request of one of the seven relayable messages that names a
// node with `on`; nothing for every other message.
std::optional<std::pair<::fleet::NodeId, ControlReq>> as_remote(const msg::ClientMsg& m);

// The page's message for a relayed reply: the local reply's form marked with `on` and `via`,
// the remote's error for a refusal, `invalid_message` for an answer of another kind.
msg::server::ServerMsg rep_to_msg(std::uint32_t id, const ::fleet::NodeId& target,
                                  const std::optional<::fleet::NodeId>& via, const ControlReq& req, ControlRep rep);

}  // namespace session::remote
