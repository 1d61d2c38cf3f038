#pragma once
// The page's multi-node ceremonies, each a thin adapter over the cluster control. Without
// one every ceremony is answered `not_ready`, which the page shows as a feature it cannot
// use here.

#include "agent/cluster/control.hpp"
#include "agent/browser/session/ops/deps.hpp"

namespace session::ops {

using cluster_control::ClusterControl;

runtime::Task<ServerMsg> preview_cluster(ClusterControl* cluster, ClientMsg::PreviewCluster req);
runtime::Task<ServerMsg> prepare_cluster(ClusterControl* cluster, ClientMsg::PrepareCluster req);
runtime::Task<ServerMsg> commit_cluster(ClusterControl* cluster, ClientMsg::CommitCluster req);
// Always answered `cluster_prepared` with the epoch, no ranks and `may_commit` false.
runtime::Task<ServerMsg> abort_cluster(ClusterControl* cluster, ClientMsg::AbortCluster req);
runtime::Task<ServerMsg> stop_cluster(ClusterControl* cluster, ClientMsg::StopCluster req);

}  // namespace session::ops
