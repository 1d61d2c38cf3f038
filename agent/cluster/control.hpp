#pragma once
// The ceremonies of a multi-node launch as the browser session and the cluster supervisor
// reach them. Every operation may be called from several tasks at once; a failure is the
// one text the page shows.

#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/fleet.hpp"

namespace session::cluster_control {

struct PreviewResult {
  std::vector<msg::fleet::RankPreview> ranks;  // rank order
  std::optional<std::string> link_warning;
};

struct PrepareResult {
  std::string epoch;
  std::vector<msg::fleet::RankPrepare> ranks;  // rank order
  bool may_commit = false;
};

// What one supervision found wrong: the nodes it lost and why.
struct SupervisionReport {
  std::vector<::fleet::NodeId> nodes;
  std::string message;
};

template <class T>
using Outcome = base::Result<T, std::string>;

class ClusterControl {
 public:
  virtual ~ClusterControl() = default;
  virtual runtime::Task<Outcome<PreviewResult>> preview(std::string recipe, std::vector<::fleet::NodeId> nodes,
                                                        ::fleet::NodeId head, msg::Settings settings) = 0;
  virtual runtime::Task<Outcome<PrepareResult>> prepare(std::string recipe, std::vector<::fleet::NodeId> nodes,
                                                        ::fleet::NodeId head, msg::Settings settings) = 0;
  virtual runtime::Task<Outcome<std::vector<msg::fleet::RankStarted>>> commit(std::string epoch) = 0;
  // An unknown or stale epoch is no error: nothing is reported either way.
  virtual runtime::Task<> abort(std::string epoch) = 0;
  virtual runtime::Task<Outcome<std::vector<msg::fleet::RankStarted>>> stop_cluster() = 0;
  // Nothing when there is no running cluster or it is whole.
  virtual runtime::Task<std::optional<SupervisionReport>> supervise() = 0;
};

}  // namespace session::cluster_control
