#pragma once
// What the agent pushes to the control page about the fleet: one change of the fleet view
// (`FleetEvent`), and the rank rows that report each step of a multi-node launch node by
// node. All are written only; the page is their reader.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/variant_record.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/fleet.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/writer.hpp"

namespace msg::fleet {

using ::fleet::DisplayName;
using ::fleet::NodeId;
using ::fleet::node::AlertKind;
using ::fleet::node::NodeAlert;
using ::fleet::node::NodeDescriptor;
using ::fleet::node::NodeVitals;

struct FleetEvent {
  // A node appeared or its description changed: the whole new description.
  struct NodeChanged {
    NodeDescriptor node;
    friend bool operator==(const NodeChanged&, const NodeChanged&) = default;
  };
  struct NodeGone {
    NodeId node;
    friend bool operator==(const NodeGone&, const NodeGone&) = default;
  };
  struct Vitals {
    NodeId node;
    NodeVitals vitals;
    friend bool operator==(const Vitals&, const Vitals&) = default;
  };
  struct AlertRaised {
    NodeId node;
    NodeAlert alert;
    friend bool operator==(const AlertRaised&, const AlertRaised&) = default;
  };
  // Only the kind: an alert of that kind about the node no longer holds.
  struct AlertCleared {
    NodeId node;
    AlertKind kind = AlertKind::SmClockClamped;
    friend bool operator==(const AlertCleared&, const AlertCleared&) = default;
  };

  std::variant<NodeChanged, NodeGone, Vitals, AlertRaised, AlertCleared> v;

  // Appends the compact JSON object, "change" first.
  void serialize(json::Writer& w) const;

  BASE_VARIANT_RECORD_APART(FleetEvent, v);
};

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

template <std::same_as<FleetEvent> E>
auto describe(json::Tag<E>) {
  return json::tagged(
      "FleetEvent", "change", &E::v,
      json::variant<typename E::NodeChanged>("node_changed", "NodeChanged", json::field("node", &E::NodeChanged::node)),
      json::variant<typename E::NodeGone>("node_gone", "NodeGone", json::field("node", &E::NodeGone::node)),
      json::variant<typename E::Vitals>("vitals", "Vitals", json::field("node", &E::Vitals::node),
                               json::field("vitals", &E::Vitals::vitals)),
      json::variant<typename E::AlertRaised>("alert_raised", "AlertRaised", json::field("node", &E::AlertRaised::node),
                                    json::field("alert", &E::AlertRaised::alert)),
      json::variant<typename E::AlertCleared>("alert_cleared", "AlertCleared", json::field("node", &E::AlertCleared::node),
                                     json::field("kind", &E::AlertCleared::kind)));
}

template <std::same_as<RankPreview> R>
auto describe(json::Tag<R>) {
  return json::record<R>("RankPreview", json::field("node", &R::node), json::field("name", &R::name),
                         json::field("rank", &R::rank), json::field("master_addr", &R::master_addr),
                         json::field("command", &R::command), json::field("unmapped", &R::unmapped));
}

template <std::same_as<RankPrepare> R>
auto describe(json::Tag<R>) {
  return json::record<R>("RankPrepare", json::field("node", &R::node), json::field("name", &R::name),
                         json::field("rank", &R::rank), json::field("prepared", &R::prepared),
                         json::field("reason", &R::reason));
}

template <std::same_as<RankStarted> R>
auto describe(json::Tag<R>) {
  return json::record<R>("RankStarted", json::field("node", &R::node), json::field("name", &R::name),
                         json::field("rank", &R::rank), json::field("container", &R::container),
                         json::field("endpoint", &R::endpoint));
}

}  // namespace msg::fleet

// Compiled once, in fleet.cpp, and called by the messages that nest it.
JSON_COMPILED_APART(msg::fleet::FleetEvent);
