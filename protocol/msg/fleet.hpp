#pragma once
// The rank rows that report each step of a multi-node launch to the control page, node by
// node. Written only; the page is their reader.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/fleet.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/ids.hpp"

namespace msg::fleet {

using ::fleet::DisplayName;
using ::fleet::NodeId;

// One rank of a cluster preview: what the node would run for it.
struct RankPreview {
  NodeId node;
  DisplayName name;
  std::uint16_t rank = 0;
  std::string master_addr;
  std::string command;
  std::vector<std::string> unmapped;  // settings the node could not map, as it reported them
  friend bool operator==(const RankPreview&, const RankPreview&) = default;
};

// One node's answer to a prepare; `reason` is empty when it prepared.
struct RankPrepare {
  NodeId node;
  DisplayName name;
  std::uint16_t rank = 0;
  bool prepared = false;
  std::string reason;
  friend bool operator==(const RankPrepare&, const RankPrepare&) = default;
};

// One rank of a started, or stopped, cluster.
struct RankStarted {
  NodeId node;
  DisplayName name;
  std::uint16_t rank = 0;
  std::string container;
  std::optional<std::string> endpoint;
  friend bool operator==(const RankStarted&, const RankStarted&) = default;
};

inline auto describe(json::Tag<RankPreview>) {
  using R = RankPreview;
  return json::record<R>("RankPreview", json::field("node", &R::node), json::field("name", &R::name),
                         json::field("rank", &R::rank), json::field("master_addr", &R::master_addr),
                         json::field("command", &R::command), json::field("unmapped", &R::unmapped));
}

inline auto describe(json::Tag<RankPrepare>) {
  using R = RankPrepare;
  return json::record<R>("RankPrepare", json::field("node", &R::node), json::field("name", &R::name),
                         json::field("rank", &R::rank), json::field("prepared", &R::prepared),
                         json::field("reason", &R::reason));
}

inline auto describe(json::Tag<RankStarted>) {
  using R = RankStarted;
  return json::record<R>("RankStarted", json::field("node", &R::node), json::field("name", &R::name),
                         json::field("rank", &R::rank), json::field("container", &R::container),
                         json::field("endpoint", &R::endpoint));
}

}  // namespace msg::fleet
