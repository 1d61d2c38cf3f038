#pragma once
// The fleet's plain records and its sense of "fresh", shared by its tables.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/discovery/beacon.hpp"
#include "agent/runtime/clock.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/fleet/vouch.hpp"

namespace fleet {

using Instant = runtime::Clock::time_point;
using node::NodeDescriptor;
using vouch::VouchedPeer;

// Sightings, vouches and relayed vitals older than this are stale.
inline constexpr std::chrono::seconds kFreshFor{120};
// New unpinned agents are admitted only while fewer sightings are held.
inline constexpr std::size_t kSightingRoom = 256;
// A longer vouched list is ignored whole.
inline constexpr std::size_t kMaxVouched = 64;

// What a dialled peer said about itself on the last successful link.
struct PeerReport {
  std::optional<node::NodeVitals> vitals;
  std::string name;
  std::string accelerator;
  std::string os;
  std::vector<NodeAddress> addresses;
  std::optional<std::vector<VouchedPeer>> vouched;
  NodeId node;
  std::uint32_t version_max = 1;
  bool can_launch = false;
  LinkClass link = LinkClass::Unverified;  // of the address the dialler reached it at
  friend bool operator==(const PeerReport&, const PeerReport&) = default;
};

// One announcement of a pinned node, as last heard from one source, and what a dial there made
// of it.
struct Heard {
  discovery::Beacon beacon;
  Instant seen_at;
  Instant first_heard;  // from this source
  // A dial where it points did not prove the node's key (since it last pointed elsewhere).
  std::optional<Instant> unproven_at;
};

// A node's latest announcement, and when its source was first heard announcing it. A pinned
// node's also keeps the latest one of each of a bounded number of sources (`announced`, the
// latest among them): anyone can announce its instance, so an announcement elsewhere adds a
// candidate rather than erase the node's own.
struct Sighting {
  discovery::Beacon beacon;
  Instant seen_at;
  Instant first_heard;
  std::vector<Heard> announced;
};

// Pinned nodes' announcements kept, each from a source of its own: one host on the link may hold
// dozens of addresses, and the node's own is to be kept beside each of them until dialled.
inline constexpr std::size_t kAnnouncedKept = 64;
// Of those, the most one dial pass tries: the ones not tried yet first.
inline constexpr std::size_t kAnnouncedDialled = 16;
// A source heard again this long after it was first heard has announced over time: a real
// machine's announcements come a second or more apart, and it keeps its place against newcomers.
inline constexpr std::chrono::seconds kSettledAfter{1};

inline bool settled(Instant first_heard, Instant seen_at) { return seen_at - first_heard >= kSettledAfter; }

// Whether an announcement may still be believed at `now`: its lifetime, capped, has not run out.
inline bool holds_at(const discovery::Beacon& b, Instant seen_at, Instant now) {
  return now - seen_at < std::min(b.lifetime, discovery::kLongestLife);
}

// Whether `b` names `address` among its addresses.
inline bool names_address(const discovery::Beacon& b, const std::optional<boost::asio::ip::address>& address) {
  return address && std::find(b.addresses.begin(), b.addresses.end(), *address) != b.addresses.end();
}

// Whether the node announced it itself: it came from an address it names.
inline bool own_voice(const discovery::Beacon& b) { return names_address(b, b.source); }

// Where an announcement is dialled: the address it was heard from when it names it (a forger's
// address record may stand beside the node's own in what was heard, its own packet having
// named both), else the first it names; none when it names none.
inline std::optional<boost::asio::ip::address> dialled_at(const discovery::Beacon& b) {
  if (b.addresses.empty()) return std::nullopt;
  return own_voice(b) ? *b.source : b.addresses.front();
}

struct Vouch {
  VouchedPeer peer;
  Instant recorded_at;
};

using Reports = std::map<NodeId, std::pair<PeerReport, Instant>>;

// Whole seconds from `t` to `now`, never negative.
inline std::uint64_t whole_seconds_between(Instant t, Instant now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

inline bool fresh_at(Instant t, Instant now) {
  return whole_seconds_between(t, now) < static_cast<std::uint64_t>(kFreshFor.count());
}

}  // namespace fleet
