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
};

std::vector<Announced> announced_of(const Sighting& s, Instant now) {
  std::vector<Announced> out;
  auto take = [&](const discovery::Beacon& b, Instant seen_at) {
    if (!holds_at(b, seen_at, now)) return;
    // The address it was heard from, when it names it: a forger's address record may stand
    // beside the node's own in what was heard, its own packet having named both.
    std::optional<identity::IpAddress> ip;
    if (!b.addresses.empty()) ip = identity::plain(own_voice(b) ? *b.source : b.addresses.front());
    out.push_back(Announced{ip, b.port, seen_at});
  };
  take(s.beacon, s.seen_at);
  for (const Heard& h : s.others) take(h.beacon, h.seen_at);
  return out;
}

}  // namespace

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
    // there); then the other announcements by recency, as they are held.
    for (const Announced& a : announced)
      if (a.ip && proven_->proves(id, *a.ip)) add(DialAt{a.ip->to_string(), a.port});
    if (auto latest = proven_->called_since(id))
      for (Port p : ports_at(*latest, true)) add(DialAt{latest->to_string(), p});
    for (const Announced& a : announced)
      if (a.ip && !proven_->proves(id, *a.ip)) add(DialAt{a.ip->to_string(), a.port});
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
