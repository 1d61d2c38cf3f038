#pragma once
// What a node passes on about a machine it vouches for: the pinned peer's identity and
// what the vouching node last learned from it.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/fleet.hpp"

namespace fleet::vouch {

struct VouchedPeer {
  NodeId node;
  DisplayName name;
  bool can_launch = false;
  std::string accelerator;
  std::string os;
  std::vector<NodeAddress> addresses;
  LinkClass link = LinkClass::Unverified;
  bool reachable = false;
  std::optional<node::NodeVitals> vitals;
  std::optional<std::uint64_t> vitals_age_s;  // present exactly when `vitals` is
  friend bool operator==(const VouchedPeer&, const VouchedPeer&) = default;
};

template <std::same_as<VouchedPeer> V>
auto describe(json::Tag<V>) {
  return json::record<V>("VouchedPeer", json::field("node", &V::node), json::field("name", &V::name),
                         json::field("can_launch", &V::can_launch), json::field("accelerator", &V::accelerator),
                         json::field("os", &V::os), json::field("addresses", &V::addresses),
                         json::field("link", &V::link), json::field("reachable", &V::reachable),
                         json::field("vitals", &V::vitals), json::field("vitals_age_s", &V::vitals_age_s));
}

}  // namespace fleet::vouch

// Compiled once, in vouch.cpp, and called by the frames and listings that nest it.
JSON_COMPILED_APART(fleet::vouch::VouchedPeer);
