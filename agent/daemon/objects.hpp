#pragma once
// The agent's shared objects, built once at start-up and handed out by reference counting.

#include "agent/peer/shared.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/browser/state.hpp"
#include "agent/cluster/rank_host.hpp"
#include "agent/daemon/options.hpp"
#include "agent/fleet/local.hpp"
#include "agent/fleet/vitals.hpp"
#include "agent/identity/facts.hpp"
#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/window.hpp"
#include "agent/peer/dialler.hpp"
#include "core/host.hpp"
#include "core/registry.hpp"

namespace agent::daemon {

// What peers holding the control grant drive on this node.
struct LaunchSurface {
  std::shared_ptr<const registry::RegistrySet> registries;
  identity::SharedFacts node = identity::no_facts();
  // The launcher's host facts, taken once at start-up.
  host::HostSnapshot snapshot;
  // The one host of this node's rank of a multi-node launch, for the cluster driver and for
  // remote drivers; a node that cannot launch refuses every prepare with its reason.
  cluster::SharedRankHost rank_host;
};

// Room for this many fleet events per subscriber before the slowest loses the oldest.
inline constexpr std::size_t kFleetEventRoom = 256;

struct SharedObjects {
  // What this node is, as every other object here tells it.
  identity::SharedFacts node;
  server::EventSender events;
  std::shared_ptr<const LaunchSurface> surface;
  std::shared_ptr<const server::ServerState> state;
  // The path of `peers.json`; every holder reads the file afresh.
  identity::PinStore pins;
  // One window for every page and the peer listener: a join through either spends it.
  std::shared_ptr<joining::JoinWindow> join_window;
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<const identity::Identity> identity;
  // Written by the fleet dialler, read by the browser's control relay.
  std::shared_ptr<ReachedPeers> reached;
  // When the dialler tries each failed peer again; a peer that calls this node, a control
  // request that reached it, or a link of this node coming back starts over.
  std::shared_ptr<DialBackoff> backoff;
  // What this node says of itself in every pairing, outward or through its join window.
  peer::pair::PeerFrame::Hello pair_hello;
  // The multi-node ceremonies, for the browser and the cluster supervisor.
  std::shared_ptr<session::cluster_control::ClusterControl> cluster;
  // Told by the peer listener once it has bound its port; read by browser sessions minting a join code.
  runtime::Watch<std::uint16_t>::Sender peer_accepting = runtime::Watch<std::uint16_t>::make(0);
};

struct ObjectInputs {
  const RunOptions& options;
  std::optional<std::string> token;
  identity::SharedFacts node;
  runtime::BlockingPool& blocking;
  std::filesystem::path state_dir;
  std::shared_ptr<const identity::Identity> identity;
  // Built on the blocking pool by start-up; absent when its probe did not finish in time.
  std::unique_ptr<fleet::vitals::VitalsSource> vitals;
};


// Fails when the registry list or the host snapshot cannot be loaded.
base::Result<SharedObjects> build_objects(ObjectInputs in, const Hooks& hooks);

}  // namespace agent::daemon
