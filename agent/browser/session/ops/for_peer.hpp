#pragma once
// Launch control on this machine as a peer holding the control grant asks it (the grant is
// checked by the peer channel before): the reply this machine's page would get, request id 0.

#include <memory>

#include "agent/browser/session/ops/deps.hpp"
#include "agent/runtime/asio.hpp"
#include "protocol/msg/control.hpp"

namespace session::ops {

runtime::Task<ServerMsg> for_peer(std::shared_ptr<const LaunchDeps> deps, msg::control::ControlReq req);

}  // namespace session::ops
