#pragma once
// The agent's cluster control: runs the ceremonies of a multi-node launch from the machine
// the page talks to. Ranks are addressed one at a time, head first: this machine's through
// the rank host (its docker work on the blocking pool, with a time limit), every other one
// through the rank transport. It keeps only two records, in memory: the prepared launch
// waiting for its commit and the cluster it started.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/control.hpp"
#include "agent/cluster/rank_host.hpp"
#include "agent/cluster/driver_types.hpp"
#include "agent/fleet/view.hpp"
#include "agent/cluster/transport.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "protocol/peer/wire.hpp"

namespace clusterdriver {

using session::cluster_control::Outcome;
using session::cluster_control::PrepareResult;
using session::cluster_control::PreviewResult;
using session::cluster_control::SupervisionReport;

inline constexpr std::uint16_t kPeerPort = 34334;

struct DriverParts {
  std::shared_ptr<fleet::FleetView> fleet;
  cluster::SharedRankHost host;
  std::shared_ptr<peertransport::RankTransport> transport;
  fleet::NodeId self;  // the node the rank host's reservations are made for
  runtime::BlockingPool& blocking;  // planning and this node's rank work run there
  runtime::SharedClock clock = runtime::std_clock();
  runtime::Clock::duration settle = std::chrono::seconds(5);
  HostLimits limits;
  std::uint16_t peer_port = kPeerPort;
};

class ClusterDriver final : public session::cluster_control::ClusterControl {
 public:
  explicit ClusterDriver(DriverParts parts);

  runtime::Task<Outcome<PreviewResult>> preview(std::string recipe, std::vector<fleet::NodeId> nodes,
                                                fleet::NodeId head, msg::Settings settings) override;
  runtime::Task<Outcome<PrepareResult>> prepare(std::string recipe, std::vector<fleet::NodeId> nodes,
                                                fleet::NodeId head, msg::Settings settings) override;
  runtime::Task<Outcome<std::vector<msg::fleet::RankStarted>>> commit(std::string epoch) override;
  runtime::Task<> abort(std::string epoch) override;
  runtime::Task<Outcome<std::vector<msg::fleet::RankStarted>>> stop_cluster() override;
  runtime::Task<std::optional<SupervisionReport>> supervise() override;

  // The selected machines planned under `epoch` and resolved to where each rank is served.
  Outcome<ResolvedCluster> resolve(const std::string& recipe, const std::vector<fleet::NodeId>& nodes,
                                   const fleet::NodeId& head, const msg::Settings& settings, std::string epoch);
  // The plan's warning about a cluster without RDMA; none when it cannot be planned.
  std::optional<std::string> link_warning(const std::string& recipe, const std::vector<fleet::NodeId>& nodes,
                                          const fleet::NodeId& head, const msg::Settings& settings);

 private:
  // One rank, wherever it is served.
  runtime::Task<base::Result<cluster::PreviewedRank>> preview_rank(const ResolvedRank& rank);
  runtime::Task<cluster::PrepareReply> prepare_rank(const ResolvedRank& rank, const std::string& epoch);
  runtime::Task<base::Result<std::string>> commit_rank(const ResolvedRank& rank, const std::string& epoch);
  runtime::Task<> abort_rank(const ResolvedRank& rank, const std::string& epoch);
  runtime::Task<base::Result<bool>> rank_alive(const ResolvedRank& rank, const std::string& container);
  runtime::Task<base::Status> stop_rank(const ResolvedRank& rank, const std::string& container);

  runtime::Task<> abort_ranks(const std::string& epoch, std::vector<ResolvedRank> ranks);
  runtime::Task<> stop_started(std::vector<msg::fleet::RankStarted> rows, std::vector<ResolvedRank> ranks);
  // The names of the ranks found stopped, in the rows' order; a question that fails counts.
  runtime::Task<std::vector<const ResolvedRank*>> dead_ranks(const std::vector<msg::fleet::RankStarted>& rows,
                                                              const std::vector<ResolvedRank>& ranks);

  DriverParts parts_;
  std::mutex pending_mu_;
  std::optional<PendingPrepare> pending_;
  std::mutex running_mu_;
  std::optional<RunningCluster> running_;
};

}  // namespace clusterdriver
