// The node list, computed from the fleet's tables on each call.

#include <fmt/format.h>

#include "agent/fleet/local.hpp"
#include "agent/fleet/reach.hpp"
#include "core/version.hpp"

namespace fleet {

namespace {

constexpr const char* kCannotRun = "this node reports it cannot run models";
constexpr const char* kNotReachable = "not reachable right now";

node::Launchability launchability(bool can_launch) { return {can_launch, can_launch ? "" : kCannotRun}; }

// What a listing shows for this node when no vitals source is plugged in.
node::NodeVitals unsampled() { return node::NodeVitals{}; }

std::vector<NodeAddress> beacon_addresses(const discovery::Beacon& b) {
  std::vector<NodeAddress> out;
  out.reserve(b.addresses.size());
  for (const auto& a : b.addresses) out.push_back(NodeAddress{"", a.to_string(), 0, LinkClass::Unverified, {}, false});
  return out;
}

// A pin's last address as the one address of its row.
NodeAddress pinned_address(const identity::Pin& pin, LinkClass link) {
  bool rdma = link == LinkClass::Roce || link == LinkClass::InfiniBand;
  return NodeAddress{"", pin.last_address.value_or(""), 0, link, {}, rdma};
}

const identity::Pins kNoPins{};

node::NodeAlert pins_unreadable(const base::Error& e) {
  return node::NodeAlert{node::AlertKind::PeerLost, node::Severity::Critical,
                         fmt::format("paired machines are not listed: {:#}", e)};
}

// A row for a machine with nothing filled in yet.
NodeDescriptor row_for(const NodeId& id) { return NodeDescriptor{.id = id}; }

// A pinned peer is paired while it reports or was seen lately, and can launch only then.
Standing pinned_standing(const PeerReport* report, const Sighting* seen, bool seen_lately) {
  if (!report && !seen_lately) return {node::PairingState::Unreachable, false};
  return {node::PairingState::Paired, report ? report->can_launch : seen->beacon.can_launch};
}

// What phase 2 remembers about a vouched machine.
struct Vouched {
  VouchedPeer peer;
  NodeId voucher;
  std::optional<NodeId> chosen;
};

// What the tables hold about one pinned peer besides its pin.
struct PinnedFacts {
  const Sighting* seen = nullptr;
  const PeerReport* report = nullptr;
  bool seen_lately = false;  // a fresh sighting, and no failed dial since
  bool distrusting = false;
  std::vector<node::NodeAlert> alerts;
  std::optional<NodeId> voucher;
};

NodeDescriptor pinned_row(const NodeId& id, const identity::Pin& pin, PinnedFacts f) {
  const Sighting* seen = f.seen;
  const PeerReport* report = f.report;
  NodeDescriptor row = row_for(id);
  row.pairing = pinned_standing(report, seen, f.seen_lately).first;
  row.name = seen ? seen->beacon.name : pin.name;
  if (report) {
    row.addresses = report->addresses;
    if (row.addresses.empty()) row.addresses.push_back(pinned_address(pin, report->link));
    row.launchability = launchability(report->can_launch);
    row.accelerator = report->accelerator;
    row.os = report->os;
    row.vitals = report->vitals;
  } else if (seen) {
    row.addresses = beacon_addresses(seen->beacon);
    row.launchability = launchability(seen->beacon.can_launch);
    row.accelerator = seen->beacon.accelerator;
  } else {
    if (pin.last_address) row.addresses.push_back(pinned_address(pin, LinkClass::Unverified));
    row.launchability = {false, kNotReachable};
  }
  // Nothing can be launched on a machine this node cannot reach, whatever it last said; one
  // that answers and refuses this node is told apart from an outage.
  if (row.pairing == node::PairingState::Unreachable)
    row.launchability = {false, f.distrusting ? peer::reach::lost_trust(row.name.str()) : kNotReachable};
  row.alerts = std::move(f.alerts);
  row.vouched_by = f.voucher;
  return row;
}

NodeDescriptor vouched_row(const NodeId& id, const Vouched& v) {
  NodeDescriptor row = row_for(id);
  row.name = v.peer.name;
  row.pairing = node::PairingState::Vouched;
  row.addresses = v.peer.addresses;
  row.launchability = launchability(v.peer.can_launch);
  row.accelerator = v.peer.accelerator;
  row.os = v.peer.os;
  if (v.peer.vitals_age_s && *v.peer.vitals_age_s <= static_cast<std::uint64_t>(kFreshFor.count()))
    row.vitals = v.peer.vitals;
  row.vouched_by = v.voucher;
  row.reached_via = v.chosen;
  return row;
}

std::vector<node::NodeAlert> alerts_in(const LiveFacts::Alerts& alerts, const NodeId& id) {
  auto it = alerts.find(id);
  return it == alerts.end() ? std::vector<node::NodeAlert>{} : it->second;
}

}  // namespace

NodeDescriptor LocalFleet::discovered_row(const NodeId& id, const Sighting& seen, std::optional<NodeId> voucher) {
  NodeDescriptor row = row_for(id);
  row.name = seen.beacon.name;
  row.pairing = node::PairingState::Discovered;
  row.addresses = beacon_addresses(seen.beacon);
  row.launchability = launchability(seen.beacon.can_launch);
  row.accelerator = seen.beacon.accelerator;
  row.vouched_by = std::move(voucher);
  return row;
}

std::vector<NodeDescriptor> LocalFleet::nodes() { return list(true); }

std::optional<std::vector<NodeDescriptor>> LocalFleet::nodes_now() {
  auto pins = local_.pins.known();
  if (!pins) return std::nullopt;
  return list(true, *pins);
}

std::vector<NodeDescriptor> LocalFleet::rows() { return list(false); }

std::vector<NodeId> LocalFleet::node_ids() {
  std::vector<NodeId> ids;
  for (auto& row : list(false)) ids.push_back(row.id);
  return ids;
}

// The dialler asks for the row of each peer whose dial failed: built alone from lookups of
// that one machine, never by listing the whole fleet, which made a pass over every pin cost
// the square of the pins.
std::optional<NodeDescriptor> LocalFleet::row(const NodeId& node) {
  auto loaded = local_.pins.current();
  if (node == local_.facts->id) {
    NodeDescriptor own = own_row(false, loaded);
    own.vitals = sampler_ ? sampler_->latest().value_or(unsampled()) : unsampled();
    return own;
  }
  const identity::Pins& pins = loaded ? **loaded : kNoPins;
  const std::optional<Sighting> seen = sightings_.find(node);
  std::optional<Vouched> vouched;
  if (auto entry = vouch_for(node)) vouched = Vouched{std::move(entry->second), entry->first, choose_voucher(node)};
  std::optional<NodeId> voucher;
  if (vouched) voucher = vouched->voucher;
  if (auto pin = pins.find(node); pin != pins.end()) {
    const PeerReports::About about = peers_.about(node);
    return pinned_row(node, pin->second,
                      PinnedFacts{.seen = seen ? &*seen : nullptr,
                                  .report = about.report ? &*about.report : nullptr,
                                  .seen_lately = seen && fresh(seen->seen_at) && !about.unanswered,
                                  .distrusting = about.distrusting,
                                  .alerts = alerts_in(live_.alerts(), node),
                                  .voucher = voucher});
  }
  if (seen) return discovered_row(node, *seen, voucher);
  if (vouched) return vouched_row(node, *vouched);
  return std::nullopt;
}

std::vector<NodeDescriptor> LocalFleet::list(bool sample_vitals) { return list(sample_vitals, local_.pins.current()); }

NodeDescriptor LocalFleet::own_row(bool sample_vitals,
                                   const base::Result<std::shared_ptr<const identity::Pins>>& loaded) {
  const identity::NodeFacts& me = *local_.facts;
  NodeDescriptor own = row_for(me.id);
  own.name = me.name;
  own.is_local = true;
  own.pairing = node::PairingState::Paired;
  own.addresses = addresses();
  own.launchability = me.launchability();
  own.agent_version = std::string(version::kVersion);
  own.accelerator = me.accelerator;
  own.os = local_.os;
  if (sample_vitals) own.vitals = latest_vitals().value_or(unsampled());
  own.alerts = alerts_in(live_.alerts(), me.id);
  own.running = live_.running();
  // Without pins no pinned row is made and none is left out for being pinned; this node's
  // row says why, or the page would show a fleet that merely has no peers.
  if (!loaded) own.alerts.push_back(pins_unreadable(loaded.error()));
  return own;
}

std::vector<NodeDescriptor> LocalFleet::list(bool sample_vitals,
                                             const base::Result<std::shared_ptr<const identity::Pins>>& loaded) {
  std::vector<NodeDescriptor> rows;
  // This node, always first.
  rows.push_back(own_row(sample_vitals, loaded));
  const identity::Pins& pins = loaded ? **loaded : kNoPins;
  const auto alerts = live_.alerts();

  std::map<NodeId, Vouched> vouched;
  for (const auto& target : peers_.vouched_targets()) {
    auto chosen = choose_voucher(target);
    if (auto entry = vouch_for(target)) vouched.emplace(target, Vouched{std::move(entry->second), entry->first, chosen});
  }
  auto voucher_of = [&](const NodeId& id) -> std::optional<NodeId> {
    if (auto it = vouched.find(id); it != vouched.end()) return it->second.voucher;
    return std::nullopt;
  };

  // Each table copied under its own lock in turn; the rows are built from the copies.
  const Sightings::Map sightings = sightings_.snapshot();
  const Reports reports = peers_.reports_without_vouches();
  const std::set<NodeId> unanswered = peers_.unanswered();
  const std::set<NodeId> distrusting = peers_.distrusting();

  // Made in place: a fleet's rows are hundreds of half-kilobyte records.
  rows.reserve(1 + pins.size() + sightings.size() + vouched.size());

  // Pinned peers.
  for (const auto& [id, pin] : pins) {
    const Sighting* seen = nullptr;
    if (auto it = sightings.find(id); it != sightings.end()) seen = &it->second;
    const PeerReport* report = nullptr;
    if (auto it = reports.find(id); it != reports.end()) report = &it->second.first;
    rows.push_back(pinned_row(id, pin,
                              PinnedFacts{.seen = seen,
                                          .report = report,
                                          .seen_lately = seen && fresh(seen->seen_at) && !unanswered.contains(id),
                                          .distrusting = distrusting.contains(id),
                                          .alerts = alerts_in(alerts, id),
                                          .voucher = voucher_of(id)}));
  }

  // Agents discovery sees that are not pinned.
  for (const auto& [id, seen] : sightings)
    if (!pins.contains(id)) rows.push_back(discovered_row(id, seen, voucher_of(id)));

  // Machines only a peer knows.
  for (auto& [id, v] : vouched)
    if (!pins.contains(id) && !sightings.contains(id) && id != local_.facts->id) rows.push_back(vouched_row(id, v));
  return rows;
}

Standings LocalFleet::standings() {
  Standings out;
  const identity::NodeFacts& me = *local_.facts;
  out.emplace(me.id, Standing{node::PairingState::Paired, me.launchability().can_launch});
  auto loaded = local_.pins.current();
  const identity::Pins& pins = loaded ? **loaded : kNoPins;
  const Sightings::Map sightings = sightings_.snapshot();
  const Reports reports = peers_.reports_without_vouches();
  const std::set<NodeId> unanswered = peers_.unanswered();
  for (const auto& [id, pin] : pins) {
    const Sighting* seen = nullptr;
    if (auto it = sightings.find(id); it != sightings.end()) seen = &it->second;
    const PeerReport* report = nullptr;
    if (auto it = reports.find(id); it != reports.end()) report = &it->second.first;
    out.emplace(id, pinned_standing(report, seen, seen && fresh(seen->seen_at) && !unanswered.contains(id)));
  }
  for (const auto& [id, seen] : sightings)
    if (!pins.contains(id)) out.emplace(id, Standing{node::PairingState::Discovered, seen.beacon.can_launch});
  for (const auto& target : peers_.vouched_targets()) {
    if (pins.contains(target) || sightings.contains(target) || target == me.id) continue;
    if (auto entry = vouch_for(target)) out.emplace(target, Standing{node::PairingState::Vouched, entry->second.can_launch});
  }
  return out;
}

}  // namespace fleet
