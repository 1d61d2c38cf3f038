#include "agent/fleet/sightings.hpp"

#include <algorithm>
#include <iterator>

namespace fleet {

void Sightings::count(const NodeId& id, const Source& source) {
  strangers_.emplace(id, source);
  if (source) ++per_source_[source];
}

void Sightings::uncount(const NodeId& id) {
  auto it = strangers_.find(id);
  if (it == strangers_.end()) return;
  if (it->second) {
    auto n = per_source_.find(it->second);
    if (--n->second == 0) per_source_.erase(n);
  }
  strangers_.erase(it);
}

std::optional<NodeId> Sightings::least_recent(const Source& source) const {
  std::optional<NodeId> oldest;
  for (const auto& [id, from] : strangers_)
    if (from == source && (!oldest || map_.at(id).seen_at < map_.at(*oldest).seen_at)) oldest = id;
  return oldest;
}

std::optional<NodeId> Sightings::displaced_for(const Source& source) const {
  if (source)
    if (auto n = per_source_.find(source); n != per_source_.end() && n->second >= kSightingsPerSource)
      return least_recent(source);
  if (strangers_.size() < kSightingRoom) return std::nullopt;
  // The address holding the most; of equals, the one whose least recent was heard longest ago.
  // Strangers heard from no address count as one more source. One walk: the table is full
  // whenever a flood is on.
  struct Held {
    std::size_t n = 0;
    const NodeId* oldest = nullptr;
  };
  std::map<Source, Held> held;
  for (const auto& [id, from] : strangers_) {
    Held& h = held[from];
    ++h.n;
    if (!h.oldest || map_.at(id).seen_at < map_.at(*h.oldest).seen_at) h.oldest = &id;
  }
  const Held* most = nullptr;
  for (const auto& [from, h] : held)
    if (!most || h.n > most->n || (h.n == most->n && map_.at(*h.oldest).seen_at < map_.at(*most->oldest).seen_at))
      most = &h;
  return *most->oldest;
}

namespace {

// Keeps `held`, the latest announcement before `beacon`, among the others when it came from
// another source; the one least worth keeping gives way when they are too many: of those the
// node did not announce itself, the least recently heard, else the least recently heard.
void keep_earlier(Sighting& held, const discovery::Beacon& beacon) {
  auto& others = held.others;
  std::erase_if(others, [&](const Heard& h) { return h.beacon.source == beacon.source; });
  if (held.beacon.source != beacon.source) others.insert(others.begin(), Heard{std::move(held.beacon), held.seen_at});
  while (others.size() >= kAnnouncedKept) {
    auto drop = std::find_if(others.rbegin(), others.rend(), [](const Heard& h) { return !own_voice(h.beacon); });
    others.erase(drop == others.rend() ? others.end() - 1 : std::prev(drop.base()));
  }
}

}  // namespace

Sightings::Folded Sightings::observe(discovery::Beacon beacon, Instant now, bool pinned) {
  std::unique_lock lock(mu_);
  const Source source = beacon.source;
  Folded out;
  auto held = map_.find(beacon.id);
  out.added = held == map_.end();
  // A claim from elsewhere does not take over a sighting the node's own announcements keep
  // (from another of its own addresses it does): counted under a stranger's source, the
  // per-source bound would push the node off the list.
  if (!pinned && !out.added) {
    const Sighting& kept = held->second;
    if (own_voice(kept.beacon) && holds_at(kept.beacon, kept.seen_at, now) && !names_address(kept.beacon, source))
      return out;
  }
  if (!out.added) uncount(beacon.id);
  if (!pinned) {
    out.displaced = displaced_for(source);
    if (out.displaced) {
      uncount(*out.displaced);
      map_.erase(*out.displaced);
    }
  }
  const NodeId id = beacon.id;
  Sighting next{std::move(beacon), now, {}};
  if (pinned && !out.added) {
    Sighting& before = map_.at(id);
    keep_earlier(before, next.beacon);
    next.others = std::move(before.others);
  }
  map_.insert_or_assign(id, std::move(next));
  if (!pinned) count(id, source);
  // Only pinned nodes are dialled: a stranger's sighting changes nothing the dialler makes.
  if (pinned) changed(std::move(lock));
  return out;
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
    uncount(it->first);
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

void Sightings::touch() { changed(std::unique_lock(mu_)); }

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
