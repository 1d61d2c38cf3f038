#pragma once
// The one record of the agent's peer work, built when the peer tasks start and shared by the
// listener, every connection it serves and the relay those connections forward through.
// Only read once built.

// First: the bench records it reads name `fleet::` inside `msg`, which a later `msg::fleet` would capture.
#include "protocol/peer/wire.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/cluster/rank_host.hpp"
#include "agent/fleet/local.hpp"
#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/launch/ops/deps.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"

namespace agent::daemon {

using namespace std::chrono_literals;

// Where the fleet dialler currently reaches each peer: written after every exchange (and
// dropped when one fails), read by control requests to peers that listen on a port of their own.
class ReachedPeers {
 public:
  void reached(const fleet::NodeId& node, peer::link::tcp::endpoint at);
  void lost(const fleet::NodeId& node);
  std::optional<peer::link::tcp::endpoint> at(const fleet::NodeId& node) const;

 private:
  mutable std::mutex mu_;
  std::map<fleet::NodeId, peer::link::tcp::endpoint> at_;
};

// How long a served rank frame waits for the rank host on the blocking pool. Each is a
// little above what the host's own `docker` children may take, and below what a remote
// driver waits for the answer.
struct RankLimits {
  runtime::Clock::duration preview = 4s;
  runtime::Clock::duration prepare = 8s;
  runtime::Clock::duration commit = 280s;
  runtime::Clock::duration liveness = 4s;
  runtime::Clock::duration stop = 55s;
};

// The limits of served connections, injected short in tests.
struct ServeLimits {
  // A relayed control request waits this long for the target's reply.
  runtime::Clock::duration reply = 60s;
  // A served connection that sends no request for this long is closed: a peer holds a
  // connection only for the length of one exchange.
  runtime::Clock::duration idle = 120s;
  // The relay's outward dial and introduction.
  peer::link::Deadlines dial;
  RankLimits rank;
};

struct PeerShared {
  identity::PinStore pins;
  std::optional<std::string> bench_disabled;
  std::shared_ptr<const identity::Identity> identity;
  std::shared_ptr<fleet::LocalFleet> fleet;
  // Launch control for peers holding the control grant: its own launcher and telemetry,
  // apart from the browser's.
  std::shared_ptr<const session::ops::LaunchDeps> control;
  std::uint16_t peer_port = 0;
  runtime::SharedClock clock = runtime::std_clock();
  ServeLimits limits;
  std::shared_ptr<ReachedPeers> reached = std::make_shared<ReachedPeers>();
  // Hosts this node's rank for remote drivers; absent where this node cannot launch.
  cluster::SharedRankHost rank_host;
  // Where the rank host's `docker` calls wait, away from the I/O workers.
  runtime::BlockingPool* pool = nullptr;
};

}  // namespace agent::daemon
