#include "agent/fleet/sightings.hpp"

namespace fleet {

void Sightings::observe(discovery::Beacon beacon, Instant now, const std::function<bool(const NodeId&)>& pinned) {
  std::unique_lock lock(mu_);
  if (auto it = map_.find(beacon.id); it != map_.end()) {
    it->second = Sighting{std::move(beacon), now};
  } else {
    if (map_.size() >= kSightingRoom && !pinned(beacon.id)) return;
    auto id = beacon.id;
    map_.emplace(id, Sighting{std::move(beacon), now});
  }
  changed(std::move(lock));
}

std::vector<NodeId> Sightings::drop_if(const std::function<bool(const NodeId&, const Sighting&)>& stale) {
  std::unique_lock lock(mu_);
  std::vector<NodeId> dropped;
  for (auto it = map_.begin(); it != map_.end();) {
    if (!stale(it->first, it->second)) {
      ++it;
      continue;
    }
    dropped.push_back(it->first);
    it = map_.erase(it);
  }
  if (!dropped.empty()) changed(std::move(lock));
  return dropped;
}

void Sightings::changed(std::unique_lock<std::mutex> lock) {
  ++changes_;
  auto watcher = watcher_;
  lock.unlock();
  if (watcher) watcher();
}

void Sightings::watch(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(changed);
}

std::optional<Sighting> Sightings::find(const NodeId& id) const {
  std::lock_guard lock(mu_);
  if (auto it = map_.find(id); it != map_.end()) return it->second;
  return std::nullopt;
}

void Sightings::called_from(const NodeId& id, std::string address) {
  std::unique_lock lock(mu_);
  auto [it, added] = callers_.try_emplace(id, address);
  if (!added && it->second == address) return;
  it->second = std::move(address);
  changed(std::move(lock));
}

std::optional<std::string> Sightings::caller(const NodeId& id) const {
  std::lock_guard lock(mu_);
  if (auto it = callers_.find(id); it != callers_.end()) return it->second;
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
