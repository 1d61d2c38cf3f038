#include "agent/fleet/sightings.hpp"

namespace fleet {

void Sightings::observe(discovery::Beacon beacon, Instant now, const std::function<bool(const NodeId&)>& pinned) {
  std::lock_guard lock(mu_);
  ++changes_;
  if (auto it = map_.find(beacon.id); it != map_.end()) {
    it->second = Sighting{std::move(beacon), now};
    return;
  }
  if (map_.size() >= kSightingRoom && !pinned(beacon.id)) return;
  auto id = beacon.id;
  map_.emplace(id, Sighting{std::move(beacon), now});
}

void Sightings::drop_if(const std::function<bool(const NodeId&, const Sighting&)>& stale) {
  std::lock_guard lock(mu_);
  if (std::erase_if(map_, [&](const auto& entry) { return stale(entry.first, entry.second); }) > 0) ++changes_;
}

std::optional<Sighting> Sightings::find(const NodeId& id) const {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(id); it != map_.end()) return it->second;
  return std::nullopt;
}

Sightings::Map Sightings::snapshot() const {
  std::lock_guard lock(mu_);
  return map_;
}

std::uint64_t Sightings::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

}  // namespace fleet
