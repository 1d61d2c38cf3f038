// Launch control on this machine, cluster ceremonies and launch telemetry. This build has
// no launcher, cluster control or launch telemetry in the server state, so each request is
// answered `not_ready`: nothing is started, stopped or measured.

#include "agent/browser/session/ops.hpp"

namespace session::ops {

namespace {

using E = msg::error::AgentError;

Task<ServerMsg> not_ready(std::uint32_t id) { co_return error_for(id, E{E::NotReady{}}); }

}  // namespace

Task<ServerMsg> local(Session&, const M::Preview& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::Launch& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::Stop& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::Status& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::PreviewCluster& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::PrepareCluster& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::CommitCluster& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::AbortCluster& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::StopCluster& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::LaunchStats& m) { return not_ready(m.id); }
Task<ServerMsg> local(Session&, const M::LaunchLogs& m) { return not_ready(m.id); }

}  // namespace session::ops
