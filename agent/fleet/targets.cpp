// The dialler's targets: where discovery sees each pinned peer, while those sightings hold, and
// where the peer last proved itself, which no sighting hides.

#include "agent/fleet/local.hpp"

namespace fleet {

base::Result<std::vector<DialTarget>> LocalFleet::dialable_peers() {
  auto pins = BASE_TRY(local_.pins.current());
  proven_->follow(pins);
  return dial_targets(*pins);
}

namespace {

using Port = std::optional<std::uint16_t>;

// Where discovery sees a pinned peer: each source's latest announcement that still holds.
struct Announced {
  std::optional<identity::IpAddress> ip;  // none when it named no address
  std::uint16_t port = 0;
  Instant seen_at;
  Instant first_heard;
  std::optional<Instant> unproven_at;
};

std::vector<Announced> announced_of(const Sighting& s, Instant now) {
  std::vector<Announced> out;
  auto take = [&](const Heard& h) {
    if (!holds_at(h.beacon, h.seen_at, now)) return;
    std::optional<identity::IpAddress> ip;
    if (auto at = dialled_at(h.beacon)) ip = identity::plain(*at);
    out.push_back(Announced{ip, h.beacon.port, h.seen_at, h.first_heard, h.unproven_at});
  };
  // Heard before it was pinned, and not since.
  if (s.announced.empty()) take(Heard{s.beacon, s.seen_at, s.first_heard, std::nullopt});
  for (const Heard& h : s.announced) take(h);
  // The order they are dialled in: those not tried yet before those a dial did not prove, the
  // newest sources first (the node's own, once it moved, is newer than a forger's that was
  // there before it, and a host with many addresses runs out of new ones), then those least
  // recently tried.
  std::stable_sort(out.begin(), out.end(), [](const Announced& a, const Announced& b) {
    if (a.unproven_at.has_value() != b.unproven_at.has_value()) return !a.unproven_at;
    if (a.unproven_at) return *a.unproven_at < *b.unproven_at;
    return a.first_heard != b.first_heard ? a.first_heard > b.first_heard : a.seen_at > b.seen_at;
  });
  return out;
}

}  // namespace

void LocalFleet::unproven(const NodeId& node, const identity::IpAddress& ip, std::uint16_t port) {
  sightings_.unproven(node, ip, port, clock_->now());
}

std::vector<DialTarget> LocalFleet::dial_targets(const identity::Pins& pins) const {
  std::vector<DialTarget> targets;
  const Sightings::Map sightings = sightings_.snapshot();
  const Instant now = clock_->now();
  for (const auto& [id, pin] : pins) {
    std::vector<Announced> announced;
    if (auto it = sightings.find(id); it != sightings.end()) announced = announced_of(it->second, now);
    DialTarget target{id, {}, {}, {}, {}};
    for (const Announced& a : announced) {
      if (!target.seen_at || a.seen_at > *target.seen_at) target.seen_at = a.seen_at;
      if (a.ip && proven_->proves(id, *a.ip)) target.seen_where_proven = true;
    }

    const auto reached = proven_->reached_at(id);
    std::optional<identity::AddressText> pinned;
    if (pin.last_address) pinned = identity::parse_address(*pin.last_address);
    // The ports to dial an address that names none at: where the peer was reached there, or
    // announced there (or with no address), where it was reached at all, its pin's; else,
    // knowing none of those, a pin naming no port was made at the default one (this node's
    // own), and an announced port elsewhere may be its own. Where the peer called from is a
    // live machine of its own: this node's own port is tried there last whatever is known.
    auto ports_at = [&](const identity::IpAddress& ip, bool own_last) {
      std::vector<Port> ports;
      auto add = [&](Port p) {
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
      };
      if (reached && reached->first == ip) add(reached->second);
      for (const Announced& a : announced)
        if (!a.ip || a.ip == ip) add(a.port);
      if (reached) add(reached->second);
      if (pinned && pinned->port) add(pinned->port);
      if (ports.empty() && !pinned)
        for (const Announced& a : announced) add(a.port);
      if (ports.empty() || own_last) add(std::nullopt);
      return ports;
    };
    std::vector<DialAt> tries;
    auto add = [&](DialAt at) {
      if (std::find(tries.begin(), tries.end(), at) == tries.end()) tries.push_back(std::move(at));
    };
    // Where it is announced first (a machine that moved announces its new address before it
    // can prove it there): where it also proved itself, the likeliest its own; then where it
    // called from, when that is its latest proof (a machine that moved and called in is
    // there); then a few other announcements, in the order held: a pass's dials at forged
    // addresses are bounded, and those it leaves are tried by the next.
    for (const Announced& a : announced)
      if (a.ip && proven_->proves(id, *a.ip)) add(DialAt{a.ip->to_string(), a.port});
    if (auto latest = proven_->called_since(id))
      for (Port p : ports_at(*latest, true)) add(DialAt{latest->to_string(), p});
    std::size_t others = 0;
    for (const Announced& a : announced)
      if (a.ip && !proven_->proves(id, *a.ip) && others++ < kAnnouncedDialled) add(DialAt{a.ip->to_string(), a.port});
    // The pin's text next: an address that names its own port is remembered as it was given.
    if (pinned && !pinned->port) {
      for (Port p : ports_at(identity::plain(pinned->ip), false)) add(DialAt{*pin.last_address, p});
    } else if (pin.last_address) {
      add(DialAt{*pin.last_address, std::nullopt});  // names its own port, or a host name
    }
    if (reached) add(DialAt{reached->first.to_string(), reached->second});
    if (auto caller = proven_->caller(id))
      for (Port p : ports_at(*caller, true)) add(DialAt{caller->to_string(), p});
    if (tries.empty()) continue;
    target.address = std::move(tries.front().address);
    target.port = tries.front().port;
    target.fallbacks.assign(std::make_move_iterator(tries.begin() + 1), std::make_move_iterator(tries.end()));
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace fleet
