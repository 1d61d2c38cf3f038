#pragma once
// What the cluster driver keeps and hands around: ranks resolved to where they are served,
// the prepared launch that waits for its commit, and the cluster it started.

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "agent/cluster/transport.hpp"
#include "agent/runtime/clock.hpp"
#include "protocol/cluster.hpp"
#include "protocol/fleet.hpp"
#include "protocol/msg/fleet.hpp"

namespace clusterdriver {

// The rank lives on this machine and the rank host serves it.
struct Local {
  friend bool operator==(const Local&, const Local&) = default;
};
// Where the machine's peer channel is dialled.
using RankTarget = std::variant<Local, peertransport::Endpoint>;

struct ResolvedRank {
  cluster::RankAssignment assignment;
  fleet::DisplayName name;  // as the fleet listed it when the launch was planned
  RankTarget target;
};

struct ResolvedCluster {
  std::string epoch;
  std::vector<ResolvedRank> ranks;  // rank order
  std::uint16_t port = 0;           // where the head's engine serves
};

using PendingPrepare = ResolvedCluster;

struct RunningCluster {
  std::vector<ResolvedRank> ranks;
  std::vector<msg::fleet::RankStarted> started;  // rank order
};

// How long the rank host's docker work on this machine may take on the blocking pool before
// the ceremony goes on without it.
struct HostLimits {
  runtime::Clock::duration preview = std::chrono::seconds(10);  // reads the recipe's files
  runtime::Clock::duration prepare = std::chrono::seconds(30);
  runtime::Clock::duration commit = std::chrono::seconds(300);  // `docker run` may pull first
  runtime::Clock::duration liveness = std::chrono::seconds(30);
  runtime::Clock::duration stop = std::chrono::seconds(60);
};

inline constexpr std::uint16_t kDefaultServePort = 8888;

}  // namespace clusterdriver
