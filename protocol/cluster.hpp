#pragma once
// One machine's share of a multi-node launch, and its answer to a prepare. Both only ever
// travel nested in peer frames; nothing ties an assignment's fields together here: whether
// the rank fits the world, the recipe resolves or the settings are acceptable is the
// receiving rank host's question.

#include <concepts>
#include <cstdint>
#include <string>
#include <variant>

#include "base/variant_record.hpp"
#include "protocol/fleet.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/settings.hpp"
#include "protocol/msg.hpp"

namespace cluster {

struct RankAssignment {
  ::fleet::NodeId node;
  std::uint16_t rank = 0;
  std::uint16_t world_size = 0;
  std::string master_addr;
  std::uint16_t master_port = 0;
  std::string recipe;       // a recipe reference, resolved by each receiving node
  std::string recipe_hash;  // the driving node's fingerprint of the recipe it resolved
  msg::Settings settings;
  friend bool operator==(const RankAssignment&, const RankAssignment&) = default;
};

struct PrepareReply {
  struct Prepared {
    friend bool operator==(const Prepared&, const Prepared&) = default;
  };
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Prepared, Refused> v;
  PrepareReply() = default;
  BASE_VARIANT_RECORD_APART(PrepareReply, v);
};

template <std::same_as<RankAssignment> A>
auto describe(json::Tag<A>) {
  return json::record<A>("RankAssignment", json::field("node", &A::node), json::field("rank", &A::rank),
                         json::field("world_size", &A::world_size), json::field("master_addr", &A::master_addr),
                         json::field("master_port", &A::master_port), json::field("recipe", &A::recipe),
                         json::field("recipe_hash", &A::recipe_hash), json::field("settings", &A::settings));
}

template <std::same_as<PrepareReply> R>
auto describe(json::Tag<R>) {
  return json::tagged("PrepareReply", "result", &R::v, json::variant<typename R::Prepared>("prepared", "Prepared"),
                      json::variant<typename R::Refused>("refused", "Refused", json::field("reason", &R::Refused::reason)));
}

}  // namespace cluster

// Compiled once, in cluster.cpp, and called by the peer frames that nest them.
JSON_COMPILED_APART(cluster::RankAssignment);
JSON_COMPILED_APART(cluster::PrepareReply);
