#pragma once
// The one record of the agent's peer work, built when the peer tasks start and shared by the
// listener, every connection it serves and the relay those connections forward through.
// Only read once built.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/fleet/local.hpp"
#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "core/io/context.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/msg/server.hpp"
#include "protocol/peer/wire.hpp"

// Declared only: this header holds a pointer to it.
namespace bench::host {
class BenchHost;
}
// Declared only: the rank host is the cluster room's, which serves its frames through `rank_service`.
namespace cluster {
class RankHost;
}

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
  // Reading peers.json for the grant of each request.
  runtime::Clock::duration pins = 5s;
  // A bench request's work on the blocking pool (pins, job store, probes, git): the asking
  // client gives up after 30 s, so there is no use in waiting longer.
  runtime::Clock::duration bench_call = 30s;
  // One frame of an attach stream; a peer that takes longer to read it is let go.
  runtime::Clock::duration bench_write = 30s;
  // How long an attached job may stay quiet before a heartbeat is sent; the client gives
  // up after 45 s without a frame.
  runtime::Clock::duration bench_heartbeat = 10s;
  RankLimits rank;
};

struct PeerShared;

// A request frame that another room serves on the peer channel, answered for `peer`: the frame
// sent back, or nothing to close the connection (nothing, too, for a frame it does not serve).
// The stream is borrowed for requests whose answer streams (a bench attach).
using FrameService = std::function<runtime::Task<std::optional<peer::wire::PeerFrame>>(
    std::shared_ptr<const PeerShared>, peer::link::TlsStream&, fleet::NodeId, peer::wire::PeerFrame)>;

// Launch control on this machine for a peer holding the control grant: the local reply.
using ControlService = std::function<runtime::Task<msg::server::ServerMsg>(msg::control::ControlReq)>;

struct PeerShared {
  identity::PinStore pins;
  std::optional<std::string> bench_disabled;
  // Present only when `bench.yaml` configured one; served only with a blocking pool, since
  // every bench request reads or writes the disk.
  std::shared_ptr<::bench::host::BenchHost> bench;
  // The machine the bench host's node description probes; it outlives the agent.
  io::context::HostContext* bench_machine = nullptr;
  // Where a request's waits on the disk or a child run (peers.json for each grant, bench
  // calls, the rank host's `docker`), away from the I/O workers; never null.
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<const identity::Identity> identity;
  std::shared_ptr<fleet::LocalFleet> fleet;
  // Launch control for peers holding the control grant, over a launcher and telemetry of its
  // own apart from the browser's; none answers `not_ready`.
  ControlService control;
  std::uint16_t peer_port = 0;
  runtime::SharedClock clock = runtime::std_clock();
  ServeLimits limits;
  std::shared_ptr<ReachedPeers> reached = std::make_shared<ReachedPeers>();
  // Told of each pinned peer that called and introduced itself: it is up, so the dialler
  // need not wait out its pause to reach it. Absent: nobody is told.
  std::function<void(const fleet::NodeId&)> heard_from;
  // Hosts this node's rank for remote drivers; absent where this node cannot launch.
  std::shared_ptr<cluster::RankHost> rank_host;
  // The bench requests and the rank frames, served by the bench and cluster rooms; bound at
  // start-up. None: the connection is closed on such a request.
  FrameService bench_service;
  FrameService rank_service;
};

}  // namespace agent::daemon
