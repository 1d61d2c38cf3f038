/*
 * Answers the multi-node requests by passing each to the cluster control and turning its result
 * into one message with the request's id. Preview and prepare failures name the recipe as not
 * launchable, while commit and stop failures are reported as failed launches. Requests are taken
 * by value, so each coroutine owns its copy across the wait. The control is a raw pointer and must
 * outlive the task.
 */
#include "agent/browser/session/ops/cluster.hpp"

namespace session::ops {

namespace {

using runtime::Task;

ServerMsg no_cluster_control(std::uint32_t id) { return error_reply(id, AgentError{AgentError::NotReady{}}); }

// For commit and stop, which work without a recipe here, so the error carries the detail text
// alone.
ServerMsg failed(std::uint32_t id, std::string detail) {
  return error_reply(id, AgentError{AgentError::LaunchFailed{std::move(detail)}});
}

ServerMsg refused(std::uint32_t id, const id::RecipeId& recipe, std::string reason) {
  return error_reply(id, AgentError{AgentError::NotLaunchable{recipe, std::move(reason)}});
}

}  // namespace

Task<ServerMsg> preview_cluster(ClusterControl* cluster, ClientMsg::PreviewCluster req) {
  if (!cluster) co_return no_cluster_control(req.id);
  auto asking = cluster->preview(req.recipe.str(), req.nodes, req.head, req.settings);
  auto got = co_await std::move(asking);
  if (!got) co_return refused(req.id, req.recipe, std::move(got).error());
  co_return ServerMsg{ServerMsg::ClusterPreview{req.id, std::move(got->ranks), std::move(got->link_warning)}};
}

Task<ServerMsg> prepare_cluster(ClusterControl* cluster, ClientMsg::PrepareCluster req) {
  if (!cluster) co_return no_cluster_control(req.id);
  auto asking = cluster->prepare(req.recipe.str(), req.nodes, req.head, req.settings);
  auto got = co_await std::move(asking);
  if (!got) co_return refused(req.id, req.recipe, std::move(got).error());
  // The epoch goes back to the page because commit and abort requests are handed to the control by
  // epoch.
  co_return ServerMsg{
      ServerMsg::ClusterPrepared{req.id, std::move(got->epoch), std::move(got->ranks), got->may_commit}};
}

Task<ServerMsg> commit_cluster(ClusterControl* cluster, ClientMsg::CommitCluster req) {
  if (!cluster) co_return no_cluster_control(req.id);
  auto asking = cluster->commit(req.epoch);
  auto got = co_await std::move(asking);
  if (!got) co_return failed(req.id, std::move(got).error());
  // The epoch is echoed from the request; the control's result supplies just the last field.
  co_return ServerMsg{ServerMsg::ClusterStarted{req.id, req.epoch, std::move(*got)}};
}

Task<ServerMsg> abort_cluster(ClusterControl* cluster, ClientMsg::AbortCluster req) {
  if (!cluster) co_return no_cluster_control(req.id);
  auto asking = cluster->abort(req.epoch);
  // Awaited so that the reply goes out after the abort has ended; nothing it yields is used in the
  // reply.
  co_await std::move(asking);
  co_return ServerMsg{ServerMsg::ClusterPrepared{req.id, req.epoch, {}, false}};
}

Task<ServerMsg> stop_cluster(ClusterControl* cluster, ClientMsg::StopCluster req) {
  if (!cluster) co_return no_cluster_control(req.id);
  auto asking = cluster->stop_cluster();
  auto got = co_await std::move(asking);
  if (!got) co_return failed(req.id, std::move(got).error());
  co_return ServerMsg{ServerMsg::ClusterStopped{req.id, std::move(*got)}};
}

}  // namespace session::ops
