#pragma once
// The running agent's table of the machines it knows: what discovery saw, what each dialled
// peer last said about itself, which machines the peers vouch for, and this node's own
// description and live facts. Listings and routes are computed from it on demand; nothing
// derived is cached, and nothing in it outlives the process except the pins, which live in
// `peers.json` and are read afresh by every operation that needs them, so changes made from
// the command line take effect at the next use.
//
// Each table has its own mutex. The only nested orders are sightings → alerts → reports (the
// listing) and vouches → reports (the voucher choice); no lock is taken while `reports` is
// held, so there is no cycle. The sources start external programs and are called outside
// every lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/discovery/beacon.hpp"
#include "agent/fleet/pairing.hpp"
#include "agent/fleet/view.hpp"
#include "agent/fleet/vitals.hpp"
#include "agent/identity/pins.hpp"
#include "agent/runtime/clock.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/fleet/vouch.hpp"
#include "protocol/msg/error.hpp"

namespace runtime {
class BlockingPool;
}

namespace fleet {

// A typed address whose name the system resolver has not resolved by then is given up.
inline constexpr std::chrono::seconds kResolveLimit{10};

using Instant = runtime::Clock::time_point;
using node::NodeDescriptor;
using vouch::VouchedPeer;

// Sightings, vouches and relayed vitals older than this are stale.
inline constexpr std::chrono::seconds kFreshFor{120};
// New unpinned agents are admitted only while fewer sightings are held.
inline constexpr std::size_t kSightingRoom = 256;
// A longer vouched list is ignored whole.
inline constexpr std::size_t kMaxVouched = 64;

// What a dialled peer said about itself on the last successful link.
struct PeerReport {
  std::optional<node::NodeVitals> vitals;
  std::string name;
  std::string accelerator;
  std::string os;
  std::vector<NodeAddress> addresses;
  std::optional<std::vector<VouchedPeer>> vouched;
  NodeId node;
  std::uint32_t version_max = 1;
  bool can_launch = false;
  LinkClass link = LinkClass::Unverified;  // of the address the dialler reached it at
  friend bool operator==(const PeerReport&, const PeerReport&) = default;
};

struct Sighting {
  discovery::Beacon beacon;
  Instant seen_at;
};

struct Vouch {
  VouchedPeer peer;
  Instant recorded_at;
};

using Reports = std::map<NodeId, std::pair<PeerReport, Instant>>;

// A change of the running recipe; `now` is absent when nothing runs any more.
struct RunningChange {
  std::optional<std::string> now;
  friend bool operator==(const RunningChange&, const RunningChange&) = default;
};

// One pinned peer for the dialler: where to dial it, and on which port when its beacon
// announced one (else the dialler's own peer port).
struct DialTarget {
  NodeId node;
  std::string address;
  std::optional<std::uint16_t> port;
  // When discovery last saw the peer, if it has: a new sighting ends the dialler's back-off.
  std::optional<Instant> seen_at;
  friend bool operator==(const DialTarget&, const DialTarget&) = default;
};

// How to reach a machine for control: dial it, or dial a peer that vouches for it and ask
// that peer to relay.
struct ControlRoute {
  struct Direct {
    SocketAddress address;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct Relay {
    SocketAddress address;
    NodeId voucher;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  std::variant<Direct, Relay> v;
  friend bool operator==(const ControlRoute&, const ControlRoute&) = default;
};

// This node's fixed description, taken at start-up.
struct LocalNode {
  identity::PinStore pins;
  NodeId id;
  DisplayName name;
  std::vector<NodeAddress> addresses;  // best link first
  node::Launchability launch;
  std::string accelerator;  // empty when there is none
  std::string os = discovery::local_os();
};

class LocalFleet final : public FleetView {
 public:
  LocalFleet(LocalNode local, runtime::SharedClock clock = runtime::std_clock());

  // Sources are plugged in once, before the fleet is shared; each replaces any earlier one.
  LocalFleet& with_vitals(std::unique_ptr<vitals::VitalsSource> source);
  LocalFleet& with_running(std::unique_ptr<vitals::RunningSource> source);
  LocalFleet& with_pairing(std::unique_ptr<PairingTransport> transport);
  // Where `pair_at` resolves a typed name: the system resolver waits without a deadline, so
  // the agent never lets it run on an I/O worker. Without a pool the name is resolved in place.
  LocalFleet& with_blocking(runtime::BlockingPool* pool);

  const NodeId& own_id() const { return local_.id; }
  const LocalNode& local() const { return local_; }
  const std::vector<NodeAddress>& addresses() const { return local_.addresses; }
  bool can_launch() const { return local_.launch.can_launch; }
  // Sampled directly by the running refresh and the peer listener; null when none.
  vitals::VitalsSource* vitals_source() const { return vitals_.get(); }

  // --- discovery, housekeeping and the dialler
  void observe(discovery::Beacon beacon);
  // Drops sightings of unpinned agents not seen for 120 s (none while the pins cannot be
  // read) and expires old vouches.
  void prune();
  void expire_vouches();
  void record_report(PeerReport report);
  void clear_report(const NodeId& node);
  // Absent when nothing changed.
  std::optional<RunningChange> refresh_running();
  // The class of this node's first own address on the same dotted prefix (the text up to
  // the last "."), else unverified. Text only: no netmask takes part.
  LinkClass classify_peer_address(std::string_view address) const;

  // --- listing and pairing
  std::vector<NodeDescriptor> nodes() override;
  // The ids of `nodes()` in order, without sampling this node's vitals.
  std::vector<NodeId> node_ids();
  base::Result<std::vector<DialTarget>> dialable_peers();
  runtime::Task<base::Result<PendingPairing>> pair(NodeId node, std::string code) override;
  runtime::Task<base::Result<PendingPairing>> pair_at(std::string address, std::string code) override;
  base::Status trust(const PendingPairing& pending, bool controller) override;
  base::Result<bool> unpair(const NodeId& node) override;

  // --- vouching and routing
  void record_vouches(const NodeId& voucher, const std::vector<VouchedPeer>& list);
  void clear_vouches(const NodeId& node);
  // The reachable voucher with the best link; the lowest id among equals.
  std::optional<NodeId> choose_voucher(const NodeId& target);
  // The statement about the target to show: the chosen voucher's, else the lowest voucher's.
  std::optional<std::pair<NodeId, VouchedPeer>> vouch_for(const NodeId& target);
  Reports reports() const;
  // The IP address to reach a node at: its best reported address, else its pin's last one.
  std::optional<std::string> control_address(const NodeId& node) const;
  std::optional<std::uint32_t> peer_version_max(const NodeId& node) const;
  base::Result<ControlRoute, msg::error::AgentError> plan_control_route(const NodeId& target,
                                                                        std::uint16_t port);

 private:
  std::vector<NodeDescriptor> list(bool sample_vitals);
  std::uint64_t whole_seconds_since(Instant t) const;
  bool fresh(Instant t) const { return whole_seconds_since(t) < static_cast<std::uint64_t>(kFreshFor.count()); }

  const LocalNode local_;
  const runtime::SharedClock clock_;
  std::unique_ptr<vitals::VitalsSource> vitals_;
  std::unique_ptr<vitals::RunningSource> running_;
  std::unique_ptr<PairingTransport> pairing_;
  runtime::BlockingPool* blocking_ = nullptr;

  mutable std::mutex sightings_mu_;
  std::map<NodeId, Sighting> sightings_;
  mutable std::mutex alerts_mu_;
  std::map<NodeId, std::vector<node::NodeAlert>> alerts_;
  mutable std::mutex running_mu_;
  std::optional<std::string> running_recipe_;
  mutable std::mutex reports_mu_;
  Reports reports_;
  mutable std::mutex vouches_mu_;
  std::map<NodeId, std::map<NodeId, Vouch>> vouches_;
};

}  // namespace fleet
