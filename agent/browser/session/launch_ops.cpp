// Launch control on this machine, cluster ceremonies and launch telemetry, served by the
// launch operations over the server state's launcher and cluster control. A state built
// without one (a node whose start-up gave it none) answers its requests `not_ready`: nothing
// is started, stopped or measured.

#include "agent/browser/session/ops.hpp"
#include "agent/browser/session/ops/cluster.hpp"
#include "agent/browser/session/ops/local.hpp"
#include "agent/browser/session/ops/telemetry.hpp"
#include "agent/runtime/log.hpp"

namespace session::ops {

namespace {

using E = msg::error::AgentError;

Task<ServerMsg> not_ready(std::uint32_t id) { co_return error_for(id, E{E::NotReady{}}); }

// The launch objects outlive every request: the state holds them for the connection.
const LaunchDeps* deps(const Session& s) { return s.state->launch.get(); }

// A remote recipe is read from disk, on the pool; built-in ones are in memory.
Task<ServerMsg> preview_here(Session& s, M::Preview m) {
  auto state = s.state;
  if (state->registries->remotes.empty()) co_return preview(*state->launch, m, s.denied_keys);
  auto job = [state, m] {
    std::vector<std::string> denied;
    auto reply = preview(*state->launch, m, denied);
    return std::pair{std::move(reply), std::move(denied)};
  };
  auto running = state->blocking.run_for(*state->clock, "reading the recipe", state->launch->jobs.limits.resolve,
                                          std::move(job));
  auto got = co_await std::move(running);
  if (!got) {
    runtime::sayf("could not preview {}: {:#}", m.recipe.str(), got.error());
    co_return error_for(m.id, E{E::NotReady{}});
  }
  auto done = std::move(*got);
  s.denied_keys.insert(s.denied_keys.end(), done.second.begin(), done.second.end());
  co_return std::move(done.first);
}

}  // namespace

Task<ServerMsg> local(Session& s, const M::Preview& m) {
  if (!deps(s)) return not_ready(m.id);
  return preview_here(s, m);
}
Task<ServerMsg> local(Session& s, const M::Launch& m) {
  if (!deps(s)) return not_ready(m.id);
  return launch(*deps(s), m, s.denied_keys);
}
Task<ServerMsg> local(Session& s, const M::Stop& m) {
  if (!deps(s)) return not_ready(m.id);
  return stop(*deps(s), m);
}
Task<ServerMsg> local(Session& s, const M::Status& m) {
  if (!deps(s)) return not_ready(m.id);
  return status(*deps(s), m);
}
Task<ServerMsg> local(Session& s, const M::PreviewCluster& m) { return preview_cluster(s.state->cluster.get(), m); }
Task<ServerMsg> local(Session& s, const M::PrepareCluster& m) { return prepare_cluster(s.state->cluster.get(), m); }
Task<ServerMsg> local(Session& s, const M::CommitCluster& m) { return commit_cluster(s.state->cluster.get(), m); }
Task<ServerMsg> local(Session& s, const M::AbortCluster& m) { return abort_cluster(s.state->cluster.get(), m); }
Task<ServerMsg> local(Session& s, const M::StopCluster& m) { return stop_cluster(s.state->cluster.get(), m); }
Task<ServerMsg> local(Session& s, const M::LaunchStats& m) {
  if (!deps(s)) return not_ready(m.id);
  return launch_stats(*deps(s), m);
}
Task<ServerMsg> local(Session& s, const M::LaunchLogs& m) {
  if (!deps(s)) return not_ready(m.id);
  return launch_logs(*deps(s), m);
}

}  // namespace session::ops
