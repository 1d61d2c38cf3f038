#pragma once
// The running agent's table of the machines it knows: what discovery saw, what each dialled
// peer last said about itself, which machines the peers vouch for, and this node's own
// description and live facts. Listings and routes are computed from it on demand; nothing
// derived is cached, and nothing in it outlives the process except the pins, which live in
// `peers.json` and are read afresh by every operation that needs them, so changes made from
// the command line take effect at the next use.
//
// The tables are split by what they hold (`Sightings`, `PeerReports`, `LiveFacts`), each with
// one lock that is never held while another is taken: a listing copies each table in turn
// and builds its rows from the copies. The sources start external programs and are called
// outside every lock.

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
#include "agent/fleet/live.hpp"
#include "agent/fleet/own.hpp"
#include "agent/fleet/pairing.hpp"
#include "agent/fleet/peer_reports.hpp"
#include "agent/fleet/records.hpp"
#include "agent/fleet/sightings.hpp"
#include "agent/fleet/view.hpp"
#include "agent/fleet/sampler.hpp"
#include "agent/fleet/vitals.hpp"
#include "agent/identity/facts.hpp"
#include "agent/identity/pins.hpp"
#include "agent/identity/proven.hpp"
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

// How this node relates to a listed machine, and whether it can launch there: what a page
// must hear of when it changes without a message of its own (a sighting ages, a dial fails).
using Standing = std::pair<node::PairingState, bool>;
using Standings = std::map<NodeId, Standing>;

// A change of the running recipe; `now` is absent when nothing runs any more.
struct RunningChange {
  std::optional<std::string> now;
  friend bool operator==(const RunningChange&, const RunningChange&) = default;
};

// Where to dial a peer: an address text (an IP address, or one naming its own port) and the
// port, when known, for an address that names none (else the dialler's own peer port).
struct DialAt {
  std::string address;
  std::optional<std::uint16_t> port;
  friend bool operator==(const DialAt&, const DialAt&) = default;
};

// One pinned peer for the dialler: where to dial it first (where discovery sees it, while that
// sighting holds, else where it last proved itself), and where to try next in the same pass
// when that fails or answers as another node: where else it is announced, and where it last
// proved itself, at each port this node has for it.
struct DialTarget {
  NodeId node;
  std::string address;
  std::optional<std::uint16_t> port;
  // When discovery last saw the peer, while that sighting holds: it may end a back-off early.
  std::optional<Instant> seen_at;
  std::vector<DialAt> fallbacks;
  // Discovery sees it at an address where it proved itself: such a sighting is the first to
  // bring a try forward.
  bool seen_where_proven = false;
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
  // None counts as `identity::no_facts()`.
  identity::SharedFacts facts;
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
  // the agent never lets it run on an I/O worker. Without a pool `pair_at` is refused.
  LocalFleet& with_blocking(runtime::BlockingPool& pool);

  const NodeId& own_id() const { return local_.facts->id; }
  const LocalNode& local() const { return local_; }
  const identity::NodeFacts& facts() const { return *local_.facts; }
  // This node's reachable addresses as they are now: those read at the start until the
  // machine's change (`reachable_changed`).
  std::vector<NodeAddress> addresses() const;
  bool can_launch() const { return local_.facts->can_launch(); }
  // This node's vitals sampler, made from the source `with_vitals` plugged in; null when none.
  const std::shared_ptr<vitals::Sampler>& vitals_sampler() const { return sampler_; }
  // This node's latest vitals sample, and a call for fresh ones; nothing before the first
  // sample or without a source. Starts no program.
  std::optional<node::NodeVitals> latest_vitals() const;

  // --- discovery, housekeeping and the dialler
  // What folding a beacon in did to the list: whether it put a new row on it, and which
  // stranger's sighting it displaced.
  struct Observed {
    bool listed = false;
    std::optional<NodeId> displaced;
  };
  // Folds a beacon in, without the addresses it names that no stranger may aim this node at
  // (and not at all when it named only such).
  Observed observe(discovery::Beacon beacon);
  // As `observe`, with the pins already read (or the error reading them): touches no disk.
  Observed observe(discovery::Beacon beacon, const base::Result<std::shared_ptr<const identity::Pins>>& pins);
  // Drops sightings of unpinned agents not seen for 120 s (none while the pins cannot be
  // read) and expires old vouches. Returns the machines it dropped a sighting of or the last
  // vouch for, in that order: the rows that may have left the list.
  std::vector<NodeId> prune();
  std::vector<NodeId> expire_vouches();
  void record_report(PeerReport report);
  // Forgets the report of a peer the dialler failed to reach, and remembers that it failed:
  // `refused` when it answered and refused this node's certificate, which its row then tells.
  void clear_report(const NodeId& node, bool refused = false);
  // Whether the dialler's last try already failed the same way (`refused` or not) and nothing
  // has been heard of `node` since.
  bool still_unanswered(const NodeId& node, bool refused = false) const {
    return peers_.still_unanswered(node, refused);
  }
  // Where a pinned peer that called in came from: where it proved itself, dialled and relayed
  // to when its pin names no address.
  void called_from(const NodeId& node, const boost::asio::ip::address& address) {
    if (proven_->called_from(node, address)) sightings_.touch();
  }
  // Where each pinned node last proved itself; never null.
  const identity::SharedProven& proven() const { return proven_; }
  // This machine's interface addresses as they are now (the link watch tells of a change): a
  // beacon that names one of them is taken without it from now on, and a sighting that names
  // one already is dropped, to come back without it at its node's next beacon. Returns the
  // nodes whose sighting it dropped. Touches no disk.
  std::vector<NodeId> own_addresses_changed(const std::vector<std::string>& interfaces);
  // Takes `reachable` as this node's addresses from now on: its own row lists them, its
  // introductions name them, and they are what it announces (an address it no longer
  // announces nor has is no longer its own). False when they are what it had.
  bool reachable_changed(std::vector<NodeAddress> reachable);
  // Absent when nothing changed.
  std::optional<RunningChange> refresh_running();
  // The class of this node's first own address on the same dotted prefix (the text up to
  // the last "."), else unverified. Text only: no netmask takes part.
  LinkClass classify_peer_address(std::string_view address) const;

  // --- listing and pairing
  std::vector<NodeDescriptor> nodes() override;
  // While the pins are known unchanged since they were last read.
  std::optional<std::vector<NodeDescriptor>> nodes_now() override;
  bool is_local(const NodeId& node) const override { return node == local_.facts->id; }
  // The ids of `nodes()` in order, without asking for this node's vitals.
  std::vector<NodeId> node_ids();
  // `nodes()` without this node's vitals (its row shows none).
  std::vector<NodeDescriptor> rows();
  // How each row of `rows()` stands, without building the rows: what a prune compares.
  Standings standings();
  // The row of `node` as `nodes()` lists it, but without asking for this node's vitals.
  std::optional<NodeDescriptor> row(const NodeId& node);
  // The row of a stranger `observe` just listed, made from its sighting alone: a flood of
  // newcomers costs no listing each. Nothing when it is no longer sighted.
  std::optional<NodeDescriptor> stranger_row(const NodeId& node) const;
  base::Result<std::vector<DialTarget>> dialable_peers();
  // As `dialable_peers`, from pins the caller has already read.
  std::vector<DialTarget> dial_targets(const identity::Pins& pins) const;
  // Where a pass of the dialler would try pinned `node`, in its order and within its bound
  // (`dial_targets` of `pins`): empty when `node` is not among them or nothing says where.
  std::vector<DialAt> dial_places(const NodeId& node, const identity::Pins& pins) const;
  // A dial of pinned `node` at `ip` and `port` did not prove its key: what announced it there
  // is dialled after what is not tried yet, and gives way first. Not a change of the sightings:
  // it reorders the next try, which something else brings.
  void unproven(const NodeId& node, const boost::asio::ip::address& ip, std::uint16_t port);
  // Moves on whenever what `dial_targets` makes of the same pins may differ.
  std::uint64_t sightings_changes() const { return sightings_.changes(); }
  // Calls `changed` each time that count moves on (see `Sightings::watch`).
  void watch_sightings(std::function<void()> changed) { sightings_.watch(std::move(changed)); }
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
  // The IP address to reach a node at: its best reported address, else its pin's last one,
  // else where it last called from, else, for a pinned node, the first address and port its
  // beacon announced ("ip:port") while that sighting holds.
  std::optional<std::string> control_address(const NodeId& node) const;
  // As above, with the pins already read.
  std::optional<std::string> control_address(const NodeId& node, const identity::Pins& pins) const;
  // The first address and port a node's beacon announces ("ip:port") while its sighting
  // holds: where a machine that moved is found before the dialler has reached it there.
  std::optional<std::string> announced_address(const NodeId& node) const;
  std::optional<std::uint32_t> peer_version_max(const NodeId& node) const;
  base::Result<ControlRoute, msg::error::AgentError> plan_control_route(const NodeId& target,
                                                                        std::uint16_t port);

 private:
  static NodeDescriptor discovered_row(const NodeId& id, const Sighting& seen, std::optional<NodeId> voucher);
  std::vector<NodeDescriptor> list(bool sample_vitals);
  std::vector<NodeDescriptor> list(bool sample_vitals, const base::Result<std::shared_ptr<const identity::Pins>>& loaded);
  NodeDescriptor own_row(bool sample_vitals, const base::Result<std::shared_ptr<const identity::Pins>>& loaded);
  bool fresh(Instant t) const { return fresh_at(t, clock_->now()); }
  // Whether a pinned node's sighting may still steer the dialler: its lifetime, capped, has
  // not run out.
  bool holds(const Sighting& s, Instant now) const;

  const LocalNode local_;
  const runtime::SharedClock clock_;
  std::shared_ptr<vitals::Sampler> sampler_;
  std::unique_ptr<vitals::RunningSource> running_;
  std::unique_ptr<PairingTransport> pairing_;
  runtime::BlockingPool* blocking_ = nullptr;

  OwnAddresses own_;
  mutable std::mutex reachable_mu_;
  std::vector<NodeAddress> reachable_;
  const identity::SharedProven proven_;
  Sightings sightings_;
  PeerReports peers_;
  LiveFacts live_;
};

}  // namespace fleet
