#pragma once
// The agents discovery has seen, each with its last beacon, under one lock. Anyone on the link
// can announce anything, so strangers' sightings are bounded twice: in all, and per address
// they were heard from. A newcomer is never kept out by a full table: it displaces the stranger
// heard from least recently, of the address holding the most; but an address's settled
// sighting, the one it has announced longest and again since (a real machine announces one
// instance), goes last, so that packets forged from a machine's own address cannot push it
// out. A sighting the node announced itself is not taken over by another source's claim while
// it holds. Pinned nodes' sightings are bounded by the pins and displaced by nothing; each
// keeps the latest announcement of many sources (`kAnnouncedKept`), so that one naming the
// node's instance elsewhere adds a candidate rather than erase where the node is, and a host
// announcing it from many addresses cannot push out what the node announced over time.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/fleet/records.hpp"

namespace fleet {

// Strangers' sightings kept from one address at most.
inline constexpr std::size_t kSightingsPerSource = 4;

class Sightings {
 public:
  using Map = std::map<NodeId, Sighting>;

  struct Folded {
    bool added = false;                // its node is new to the table
    std::optional<NodeId> displaced;  // the stranger that made room for it
  };
  // Folds a beacon in, as a pinned node's when `pinned`.
  Folded observe(discovery::Beacon beacon, Instant now, bool pinned);
  // Drops every sighting `stale` says so of; returns their ids.
  std::vector<NodeId> drop_if(const std::function<bool(const NodeId&, const Sighting&)>& stale);
  std::optional<Sighting> find(const NodeId& id) const;
  // A dial of pinned `id` at `ip` and `port` did not prove its key: the announcements pointing
  // there give way first, and are dialled after those not tried yet.
  void unproven(const NodeId& id, const boost::asio::ip::address& ip, std::uint16_t port, Instant now);
  Map snapshot() const;
  // Counts a change that is not a sighting's but changes what the dialler would make of them
  // (a pinned node called from a new address).
  void touch();
  // Moves on with every pinned node's beacon folded in, every sighting dropped and every
  // touch: what the dialler made of the sightings is still so while it stands.
  std::uint64_t changes() const;
  // Calls `changed` each time that count moves on, on the changer's thread; it must not
  // block. One watcher at a time: a later one replaces it.
  void watch(std::function<void()> changed);

 private:
  // Strangers are counted under the address they were last heard from; a beacon that names
  // none (made here, not heard) counts in all only.
  using Source = std::optional<boost::asio::ip::address>;
  void changed(std::unique_lock<std::mutex> lock);
  void count(const NodeId& id, const Source& source);
  void uncount(const NodeId& id);
  // The stranger to displace for a newcomer from `source`; none when there is room.
  std::optional<NodeId> displaced_for(const Source& source) const;
  // Of `source`'s strangers, the least recently heard other than its settled one (that one
  // when it is alone).
  std::optional<NodeId> least_recent(const Source& source) const;
  // The stranger `source` has announced longest and again since; none when it has no such one.
  const NodeId* settled_of(const Source& source) const;
  // Makes `eldest` point at `id` when `id`'s sighting is settled and was first heard before it.
  void elder_settled(const NodeId*& eldest, const NodeId& id) const;

  mutable std::mutex mu_;
  Map map_;
  std::map<NodeId, Source> strangers_;
  std::map<Source, std::size_t> per_source_;
  std::uint64_t changes_ = 0;
  std::function<void()> watcher_;
};

}  // namespace fleet
