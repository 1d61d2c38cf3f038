#pragma once
// Reaching another machine's launch control on the page's behalf: the seam a browser session
// hands a request for another node to. The peer channel's control driver implements it.

#include <optional>

#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/msg/error.hpp"

namespace peer::relay {

// What another machine answered, and the peer it went through when it was not reached directly.
struct Relayed {
  msg::control::ControlRep rep;
  std::optional<::fleet::NodeId> via;
};

class ControlRelay {
 public:
  virtual ~ControlRelay() = default;
  // Every failure is an agent error; a remote refusal is a reply.
  virtual runtime::Task<base::Result<Relayed, msg::error::AgentError>> control(::fleet::NodeId target,
                                                                               msg::control::ControlReq req) = 0;
};

}  // namespace peer::relay
