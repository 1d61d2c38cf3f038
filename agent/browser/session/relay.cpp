// Requests for other machines. This build has no fleet view, so no `on` is known to be
// this machine, and no control relay, so every such request is answered `not_routable`.

#include "agent/browser/session/ops.hpp"

namespace session::ops {

// Exactly the seven requests that may be served elsewhere carry `on`.
std::optional<::fleet::NodeId> relay_target(const ClientMsg& m) {
  return std::visit(
      [](const auto& r) -> std::optional<::fleet::NodeId> {
        if constexpr (requires { r.on; })
          return r.on;
        else
          return std::nullopt;
      },
      m.v);
}

Task<std::optional<ServerMsg>> relay(Session&, const ClientMsg& m, const ::fleet::NodeId& target) {
  using E = msg::error::AgentError;
  const std::uint32_t id = std::visit(
      [](const auto& r) -> std::uint32_t {
        if constexpr (requires { r.id; })
          return r.id;
        else
          return 0;
      },
      m.v);
  co_return error_for(id, E{E::NotRoutable{target, "this agent has no way to reach other machines"}});
}

}  // namespace session::ops
