#pragma once
// The page's multi-node ceremonies. This agent has no cluster control yet, so each is
// answered `not_ready`, which the page shows as a feature it cannot use here.

#include "agent/launch/ops/deps.hpp"

namespace session::ops {

ServerMsg preview_cluster(const ClientMsg::PreviewCluster& req);
ServerMsg prepare_cluster(const ClientMsg::PrepareCluster& req);
ServerMsg commit_cluster(const ClientMsg::CommitCluster& req);
ServerMsg abort_cluster(const ClientMsg::AbortCluster& req);
ServerMsg stop_cluster(const ClientMsg::StopCluster& req);

}  // namespace session::ops
