#pragma once
// The agents discovery has seen, each with its last beacon, and where pinned peers last
// called this node from, under one lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/fleet/records.hpp"

namespace fleet {

class Sightings {
 public:
  using Map = std::map<NodeId, Sighting>;

  // Folds a beacon in. A new agent met with the table full is admitted only when
  // `pinned` (asked under the lock, so a flood cannot race past the room) says so.
  void observe(discovery::Beacon beacon, Instant now, const std::function<bool(const NodeId&)>& pinned);
  // Drops every sighting `stale` says so of; returns their ids.
  std::vector<NodeId> drop_if(const std::function<bool(const NodeId&, const Sighting&)>& stale);
  std::optional<Sighting> find(const NodeId& id) const;
  Map snapshot() const;
  // The address (an IP address, no port) a pinned peer last called from; told only of
  // pinned callers, so it holds no more than the pins.
  void called_from(const NodeId& id, std::string address);
  std::optional<std::string> caller(const NodeId& id) const;
  // Moves on with every beacon folded in, every sighting dropped and every caller's new
  // address: what a reader saw is still so while it stands.
  std::uint64_t changes() const;
  // Calls `changed` after each change, on the changer's thread; it must not block. One
  // watcher at a time: a later one replaces it.
  void watch(std::function<void()> changed);

 private:
  void changed(std::unique_lock<std::mutex> lock);
  mutable std::mutex mu_;
  Map map_;
  std::map<NodeId, std::string> callers_;
  std::uint64_t changes_ = 0;
  std::function<void()> watcher_;
};

}  // namespace fleet
