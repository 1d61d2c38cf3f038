// The dialler's targets: where discovery sees each pinned peer, while that sighting holds, and
// where the peer last proved itself, which no sighting hides.

#include "agent/fleet/local.hpp"

namespace fleet {

base::Result<std::vector<DialTarget>> LocalFleet::dialable_peers() {
  auto pins = BASE_TRY(local_.pins.current());
  proven_->follow(pins);
  return dial_targets(*pins);
}

std::vector<DialTarget> LocalFleet::dial_targets(const identity::Pins& pins) const {
  std::vector<DialTarget> targets;
  const Sightings::Map sightings = sightings_.snapshot();
  const Instant now = clock_->now();
  for (const auto& [id, pin] : pins) {
    std::vector<DialAt> tries;
    std::optional<Instant> seen_at;
    std::optional<identity::IpAddress> sighted;
    std::optional<std::uint16_t> sighted_port;
    if (auto it = sightings.find(id); it != sightings.end() && holds(it->second, now)) {
      const discovery::Beacon& b = it->second.beacon;
      seen_at = it->second.seen_at;
      sighted_port = b.port;
      if (!b.addresses.empty()) {
        sighted = identity::plain(b.addresses.front());
        sighted_port = b.port;
        tries.push_back(DialAt{sighted->to_string(), b.port});
      }
    }
    const auto reached = proven_->reached_at(id);
    // A proven address that names no port is dialled at the port it was last reached on there,
    // else at the one announced for it (or with no address at all).
    auto port_at = [&](const identity::IpAddress& ip) -> std::optional<std::uint16_t> {
      if (reached && reached->first == ip) return reached->second;
      if (!sighted || sighted == ip) return sighted_port;
      return std::nullopt;
    };
    auto add = [&](DialAt at) {
      if (std::find(tries.begin(), tries.end(), at) == tries.end()) tries.push_back(std::move(at));
    };
    // The pin's text first: an address that names its own port is remembered as it was given.
    if (pin.last_address) {
      auto parsed = identity::parse_address(*pin.last_address);
      if (parsed && !parsed->port) add(DialAt{*pin.last_address, port_at(identity::plain(parsed->ip))});
      else add(DialAt{*pin.last_address, std::nullopt});  // names its own port, or a host name
    }
    if (reached) add(DialAt{reached->first.to_string(), reached->second});
    if (auto caller = proven_->caller(id)) add(DialAt{caller->to_string(), port_at(*caller)});
    if (tries.empty()) continue;
    DialTarget target{id, std::move(tries.front().address), tries.front().port, seen_at, {}};
    target.fallbacks.assign(std::make_move_iterator(tries.begin() + 1), std::make_move_iterator(tries.end()));
    targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace fleet
