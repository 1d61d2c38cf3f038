/*
 * Answers each cluster request with the same NotReady error, under the id the request came with so
 * that the reply can be matched to it; nothing else in the request is read.
 */
#include "agent/launch/ops/cluster.hpp"

namespace session::ops {

namespace {

ServerMsg no_cluster_control(std::uint32_t id) { return error_reply(id, AgentError{AgentError::NotReady{}}); }

}  // namespace

ServerMsg preview_cluster(const ClientMsg::PreviewCluster& req) { return no_cluster_control(req.id); }
ServerMsg prepare_cluster(const ClientMsg::PrepareCluster& req) { return no_cluster_control(req.id); }
ServerMsg commit_cluster(const ClientMsg::CommitCluster& req) { return no_cluster_control(req.id); }
ServerMsg abort_cluster(const ClientMsg::AbortCluster& req) { return no_cluster_control(req.id); }
ServerMsg stop_cluster(const ClientMsg::StopCluster& req) { return no_cluster_control(req.id); }

}  // namespace session::ops
