// The node list and the dialler's targets, computed from the fleet's tables on each call.

#include "agent/fleet/local.hpp"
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

// A row for a machine with nothing filled in yet.
NodeDescriptor row_for(const NodeId& id) { return NodeDescriptor{.id = id}; }

// What phase 2 remembers about a vouched machine.
struct Vouched {
  VouchedPeer peer;
  NodeId voucher;
  std::optional<NodeId> chosen;
};

}  // namespace

std::vector<NodeDescriptor> LocalFleet::nodes() { return list(true); }

std::vector<NodeId> LocalFleet::node_ids() {
  std::vector<NodeId> ids;
  for (auto& row : list(false)) ids.push_back(row.id);
  return ids;
}

std::vector<NodeDescriptor> LocalFleet::list(bool sample_vitals) {
  std::vector<NodeDescriptor> rows;

  // This node, always first.
  NodeDescriptor own = row_for(local_.id);
  own.name = local_.name;
  own.is_local = true;
  own.pairing = node::PairingState::Paired;
  own.addresses = local_.addresses;
  own.launchability = local_.launch;
  own.agent_version = std::string(version::kVersion);
  own.accelerator = local_.accelerator;
  own.os = local_.os;
  own.vitals = sample_vitals && vitals_ ? vitals_->vitals() : unsampled();
  {
    std::lock_guard lock(alerts_mu_);
    if (auto it = alerts_.find(local_.id); it != alerts_.end()) own.alerts = it->second;
  }
  {
    std::lock_guard lock(running_mu_);
    own.running = running_recipe_;
  }
  rows.push_back(std::move(own));

  // The vouched machines, from the pins read outside any lock. Without pins no pinned row
  // is made and none is left out for being pinned.
  identity::Pins pins = local_.pins.load().value_or(identity::Pins{});
  std::vector<NodeId> targets;
  {
    std::lock_guard lock(vouches_mu_);
    for (const auto& [target, by] : vouches_) targets.push_back(target);
  }
  std::map<NodeId, Vouched> vouched;
  for (const auto& target : targets) {
    auto chosen = choose_voucher(target);
    if (auto entry = vouch_for(target)) vouched.emplace(target, Vouched{std::move(entry->second), entry->first, chosen});
  }
  auto voucher_of = [&](const NodeId& id) -> std::optional<NodeId> {
    if (auto it = vouched.find(id); it != vouched.end()) return it->second.voucher;
    return std::nullopt;
  };

  std::lock_guard sightings_lock(sightings_mu_);
  std::lock_guard alerts_lock(alerts_mu_);
  std::lock_guard reports_lock(reports_mu_);
  auto alerts_of = [&](const NodeId& id) {
    auto it = alerts_.find(id);
    return it == alerts_.end() ? std::vector<node::NodeAlert>{} : it->second;
  };

  // Pinned peers.
  for (const auto& [id, pin] : pins) {
    const Sighting* seen = nullptr;
    if (auto it = sightings_.find(id); it != sightings_.end()) seen = &it->second;
    const PeerReport* report = nullptr;
    if (auto it = reports_.find(id); it != reports_.end()) report = &it->second.first;

    NodeDescriptor row = row_for(id);
    row.pairing = report || (seen && fresh(seen->seen_at)) ? node::PairingState::Paired : node::PairingState::Unreachable;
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
    row.alerts = alerts_of(id);
    row.vouched_by = voucher_of(id);
    rows.push_back(std::move(row));
  }

  // Agents discovery sees that are not pinned.
  for (const auto& [id, seen] : sightings_) {
    if (pins.contains(id)) continue;
    NodeDescriptor row = row_for(id);
    row.name = seen.beacon.name;
    row.pairing = node::PairingState::Discovered;
    row.addresses = beacon_addresses(seen.beacon);
    row.launchability = launchability(seen.beacon.can_launch);
    row.accelerator = seen.beacon.accelerator;
    row.vouched_by = voucher_of(id);
    rows.push_back(std::move(row));
  }

  // Machines only a peer knows.
  for (auto& [id, v] : vouched) {
    if (pins.contains(id) || sightings_.contains(id) || id == local_.id) continue;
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
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::vector<DialTarget>> LocalFleet::dialable_peers() {
  auto pins = BASE_TRY(local_.pins.load());
  std::vector<DialTarget> targets;
  std::lock_guard lock(sightings_mu_);
  for (const auto& [id, pin] : pins) {
    const Sighting* seen = nullptr;
    if (auto it = sightings_.find(id); it != sightings_.end()) seen = &it->second;
    std::optional<Instant> seen_at;
    if (seen) seen_at = seen->seen_at;
    if (seen && !seen->beacon.addresses.empty()) {
      targets.push_back(DialTarget{id, seen->beacon.addresses.front().to_string(), seen->beacon.port, seen_at});
    } else if (pin.last_address) {
      std::optional<std::uint16_t> port;
      if (seen) port = seen->beacon.port;
      targets.push_back(DialTarget{id, *pin.last_address, port, seen_at});
    }
  }
  return targets;
}

}  // namespace fleet
