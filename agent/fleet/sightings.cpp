#include "agent/fleet/sightings.hpp"

#include <algorithm>
#include <iterator>

#include "agent/identity/proven.hpp"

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

void Sightings::elder_settled(const NodeId*& eldest, const NodeId& id) const {
  const Sighting& s = map_.at(id);
  if (settled(s.first_heard, s.seen_at) && (!eldest || s.first_heard < map_.at(*eldest).first_heard)) eldest = &id;
}

const NodeId* Sightings::settled_of(const Source& source) const {
  const NodeId* eldest = nullptr;
  for (const auto& [id, from] : strangers_)
    if (from == source) elder_settled(eldest, id);
  return eldest;
}

std::optional<NodeId> Sightings::least_recent(const Source& source) const {
  const NodeId* keep = settled_of(source);
  std::optional<NodeId> oldest;
  for (const auto& [id, from] : strangers_)
    if (from == source && &id != keep && (!oldest || map_.at(id).seen_at < map_.at(*oldest).seen_at)) oldest = id;
  return oldest ? oldest : (keep ? std::optional<NodeId>(*keep) : std::nullopt);
}

std::optional<NodeId> Sightings::displaced_for(const Source& source) const {
  if (source)
    if (auto n = per_source_.find(source); n != per_source_.end() && n->second >= kSightingsPerSource)
      return least_recent(source);
  if (strangers_.size() < kSightingRoom) return std::nullopt;
  // The address holding the most; of equals, the one whose least recent was heard longest ago.
  // Strangers heard from no address count as one more source. Each source's settled sighting
  // is the last of its own to go. Two walks in all: the table is full whenever a flood is on.
  struct Held {
    std::size_t n = 0;
    const NodeId* settled = nullptr;
    const NodeId* oldest = nullptr;  // of the others
    const NodeId* goes() const { return oldest ? oldest : settled; }
  };
  std::map<Source, Held> held;
  for (const auto& [id, from] : strangers_) elder_settled(held[from].settled, id);
  for (const auto& [id, from] : strangers_) {
    Held& h = held[from];
    ++h.n;
    if (&id != h.settled && (!h.oldest || map_.at(id).seen_at < map_.at(*h.oldest).seen_at)) h.oldest = &id;
  }
  const Held* most = nullptr;
  for (const auto& [from, h] : held)
    if (!most || h.n > most->n || (h.n == most->n && map_.at(*h.goes()).seen_at < map_.at(*most->goes()).seen_at))
      most = &h;
  return *most->goes();
}

namespace {

// Folds a pinned node's announcement into those kept of it: a source that speaks again
// replaces its earlier one (tried afresh when it points elsewhere now). A newcomer, when they
// are too many, takes the place of one a dial there did not prove, else of one not announced
// over time, each the least recently heard; the node re-announcing from one source is not
// pushed out by strangers announcing from many. False when it is not kept.
bool keep_announced(std::vector<Heard>& kept, const discovery::Beacon& beacon, Instant now) {
  auto same = std::find_if(kept.begin(), kept.end(), [&](const Heard& h) { return h.beacon.source == beacon.source; });
  if (same != kept.end()) {
    if (dialled_at(same->beacon) != dialled_at(beacon) || same->beacon.port != beacon.port) same->unproven_at.reset();
    same->beacon = beacon;
    same->seen_at = now;
    return true;
  }
  if (kept.size() >= kAnnouncedKept) {
    auto least_recent = [&](auto gives_way) {
      auto out = kept.end();
      for (auto it = kept.begin(); it != kept.end(); ++it)
        if (gives_way(*it) && (out == kept.end() || it->seen_at < out->seen_at)) out = it;
      return out;
    };
    auto drop = least_recent([](const Heard& h) { return h.unproven_at.has_value(); });
    if (drop == kept.end()) drop = least_recent([](const Heard& h) { return !settled(h.first_heard, h.seen_at); });
    if (drop == kept.end()) return false;
    kept.erase(drop);
  }
  kept.push_back(Heard{beacon, now, now, std::nullopt});
  return true;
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
  const NodeId id = beacon.id;
  if (pinned) {
    if (!out.added) {
      uncount(id);
      Sighting& s = held->second;
      // Heard before it was pinned: that announcement is one of the kept.
      if (s.announced.empty()) s.announced.push_back(Heard{s.beacon, s.seen_at, s.first_heard, std::nullopt});
      if (!keep_announced(s.announced, beacon, now)) return out;
      s.beacon = std::move(beacon);
      s.seen_at = now;
    } else {
      Heard first{beacon, now, now, std::nullopt};
      map_.emplace(id, Sighting{std::move(beacon), now, now, {std::move(first)}});
    }
    changed(std::move(lock));
    return out;
  }
  // Heard again from where it was: it keeps its age there, which a real machine's announcements
  // build up and a stranger's newcomers from the same address do not.
  Instant first_heard = now;
  if (auto was = strangers_.find(id); was != strangers_.end() && was->second == source)
    first_heard = held->second.first_heard;
  if (!out.added) uncount(id);
  out.displaced = displaced_for(source);
  if (out.displaced) {
    uncount(*out.displaced);
    map_.erase(*out.displaced);
  }
  // Only pinned nodes are dialled: a stranger's sighting changes nothing the dialler makes.
  map_.insert_or_assign(id, Sighting{std::move(beacon), now, first_heard, {}});
  count(id, source);
  return out;
}

void Sightings::unproven(const NodeId& id, const boost::asio::ip::address& ip, std::uint16_t port, Instant now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  for (Heard& h : it->second.announced)
    if (h.beacon.port == port && dialled_at(h.beacon) && identity::plain(*dialled_at(h.beacon)) == ip)
      h.unproven_at = now;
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
