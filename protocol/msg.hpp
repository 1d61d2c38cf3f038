/*
 * Declares plain data types for the messages and records, each followed by a describe() overload
 * that ties JSON names to members; the JSON templates read and write by walking those
 * declarations. The three records can go both ways, through serialize and deserialize, while
 * ClientMsg offers deserialize alone and holds one of its nested structs in a variant chosen by
 * the "type" member. A new message therefore needs a struct, a place in the variant and an entry
 * at the same place in describe(). The macros at the end pair with those in msg.cpp.
 */
#pragma once
// The messages the web control page sends to the agent (`ClientMsg`, read only: the agent
// never writes one), and the three records that describe what a node offers and runs,
// which travel nested in browser replies and in control replies between agents.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/variant_record.hpp"
#include "protocol/fleet.hpp"
#include "protocol/id.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/settings.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/settings.hpp"

namespace msg {

// Setting overrides by key, held in ascending byte order of the keys so that they are
// written in a stable order whatever order they were made in.
using Settings = std::map<std::string, settings::SettingValue>;

// One recipe as offered for launch on a node.
struct RecipeInfo {
  // The member shares its name with the namespace id. The declaration still resolves, because a
  // name in front of :: is looked up among namespaces and types only.
  id::RecipeId id;
  std::string model;
  std::uint32_t nodes = 0;  // the least number of nodes it runs on
  // Nothing in the type ties this flag to `reason`; whoever fills the record keeps the two in
  // step.
  bool runnable = false;
  std::optional<std::string> reason;  // why not, when it is not runnable
  // Written as a nested object with its keys in ascending order; an empty map gives {}.
  Settings defaults;

  // Writes the record as one complete object at the writer's current place. Inside an outer object
  // the caller must have called key() first.
  void serialize(json::Writer& w) const;
  static base::Result<RecipeInfo, json::Error> deserialize(const json::Value& v);

  // Compares member by member, so a new member takes part without a change here.
  friend bool operator==(const RecipeInfo&, const RecipeInfo&) = default;
};

// One sample of a running engine's statistics; whatever could not be computed is absent.
struct LaunchReading {
  // Absent and zero are different readings: a computed 0 is written as 0.0, an absent one as null,
  // and the two compare unequal. A value that is not finite is also written as null, so on the
  // wire it can't be told from an absent one.
  std::optional<double> requests_total;
  std::optional<double> requests_active;
  std::optional<double> decode_tokens_per_s;
  std::optional<double> prompt_tokens_per_s;
  std::optional<double> ttft_p50_s;
  std::optional<double> ttft_p90_s;
  std::optional<double> accept_rate;
  std::optional<double> prefix_hit_rate;
  std::optional<double> isl_mean;
  std::optional<double> osl_mean;
  std::optional<double> window_s;

  void serialize(json::Writer& w) const;
  static base::Result<LaunchReading, json::Error> deserialize(const json::Value& v);

  friend bool operator==(const LaunchReading&, const LaunchReading&) = default;
};

// One running launch container; `recipe` is absent when its name does not show one.
struct RunningLaunch {
  std::string container;
  // When absent, the member is still written, as "recipe":null, so the object has the same three
  // names every time.
  std::optional<id::RecipeId> recipe;
  std::string status;

  void serialize(json::Writer& w) const;
  static base::Result<RunningLaunch, json::Error> deserialize(const json::Value& v);

  friend bool operator==(const RunningLaunch&, const RunningLaunch&) = default;
};

// Found by argument-dependent lookup: json::Tag<R> carries R as a template argument, which brings
// namespace msg into the search. The overload therefore has to stay in the namespace of its type.
// The constraint admits exactly RecipeInfo, and being a template its body is instantiated only
// where it is used.
template <std::same_as<RecipeInfo> R>
auto describe(json::Tag<R>) {
  // The order of the fields here is the order in which they are written, whatever the order in the
  // struct. The strings are the wire names, so renaming a C++ member leaves the format alone while
  // changing a string breaks the other side.
  return json::record<R>("RecipeInfo", json::field("id", &R::id),
                         json::field("model", &R::model), json::field("nodes", &R::nodes),
                         json::field("runnable", &R::runnable),
                         json::field("reason", &R::reason),
                         json::field("defaults", &R::defaults));
}

template <std::same_as<LaunchReading> R>
auto describe(json::Tag<R>) {
  // A statistic added to the struct but not listed here compares and copies as usual yet never
  // reaches the JSON text.
  return json::record<R>("LaunchReading", json::field("requests_total", &R::requests_total),
                         json::field("requests_active", &R::requests_active),
                         json::field("decode_tokens_per_s", &R::decode_tokens_per_s),
                         json::field("prompt_tokens_per_s", &R::prompt_tokens_per_s),
                         json::field("ttft_p50_s", &R::ttft_p50_s), json::field("ttft_p90_s", &R::ttft_p90_s),
                         json::field("accept_rate", &R::accept_rate),
                         json::field("prefix_hit_rate", &R::prefix_hit_rate), json::field("isl_mean", &R::isl_mean),
                         json::field("osl_mean", &R::osl_mean), json::field("window_s", &R::window_s));
}

template <std::same_as<RunningLaunch> R>
auto describe(json::Tag<R>) {
  // None of these fields carries the mark json::defaulted that ClientMsg uses below.
  return json::record<R>("RunningLaunch", json::field("container", &R::container),
                         json::field("recipe", &R::recipe),
                         json::field("status", &R::status));
}

// A message from the web page. `on` names the node that is to serve a request; none means
// this agent's own node. Optional fields read absence (and, in the array form, a missing
// trailing element) as their default.
struct ClientMsg {
  // The one variant without an `id`; every other one starts with it. Being first in the variant,
  // it is also what a default-constructed ClientMsg holds, with version 0 and an empty token.
  struct Hello {
    std::uint32_t protocol_version = 0;
    std::string token;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct ListRecipes {
    std::uint32_t id = 0;
    // An empty optional and a named node are distinct even when the name is that of this agent;
    // nothing here turns the one into the other.
    std::optional<::fleet::NodeId> on;
    friend bool operator==(const ListRecipes&, const ListRecipes&) = default;
  };
  // Has the same members as Launch, and only the tag tells them apart on the wire. They are
  // separate types so that the variant's alternative alone says which of the two was asked for.
  struct Preview {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    // Empty when the message leaves it out, which reads the same as an explicit {}.
    Settings settings;
    std::optional<::fleet::NodeId> on;
    friend bool operator==(const Preview&, const Preview&) = default;
  };
  // A field added to Preview does not appear here by itself: both the struct and its entry in
  // describe() have to be changed for each.
  struct Launch {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    Settings settings;
    std::optional<::fleet::NodeId> on;
    friend bool operator==(const Launch&, const Launch&) = default;
  };
  // Carries no settings, as the recipe and the node are all it names.
  struct Stop {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    std::optional<::fleet::NodeId> on;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  // Has no `on`, so it can't be directed at another node.
  struct ListNodes {
    std::uint32_t id = 0;
    friend bool operator==(const ListNodes&, const ListNodes&) = default;
  };
  // The session answers it as it answers ListNodes; `vitals` is carried, not acted on.
  struct WatchFleet {
    std::uint32_t id = 0;
    // Declared without a default mark, unlike the allow_control flags below, although it too
    // starts as false.
    bool vitals = false;
    friend bool operator==(const WatchFleet&, const WatchFleet&) = default;
  };
  // Names the peer by node id; PairPeerAt is the form for a peer known only by its address.
  struct PairPeer {
    std::uint32_t id = 0;
    ::fleet::NodeId node;
    std::string code;
    friend bool operator==(const PairPeer&, const PairPeer&) = default;
  };
  struct PairPeerAt {
    std::uint32_t id = 0;
    // Kept as plain text: the type puts no condition on its form, so whoever uses it has to parse
    // it and deal with an empty or malformed one.
    std::string target;  // the address as the user typed it
    std::string code;
    friend bool operator==(const PairPeerAt&, const PairPeerAt&) = default;
  };
  struct MintJoinCode {
    std::uint32_t id = 0;
    // Reads as false when left out, so control is given only when the message says so explicitly.
    bool allow_control = false;
    friend bool operator==(const MintJoinCode&, const MintJoinCode&) = default;
  };
  // Confirming and rejecting both name the node, but only confirming carries the choice about
  // control.
  struct ConfirmPairing {
    std::uint32_t id = 0;
    ::fleet::NodeId node;
    // Marked as defaulted in describe(), so silence means no control here as well.
    bool allow_control = false;
    friend bool operator==(const ConfirmPairing&, const ConfirmPairing&) = default;
  };
  struct RejectPairing {
    std::uint32_t id = 0;
    ::fleet::NodeId node;
    friend bool operator==(const RejectPairing&, const RejectPairing&) = default;
  };
  // Carries no code and no node, so the message can't say which code is meant.
  struct RevokeJoinCode {
    std::uint32_t id = 0;
    friend bool operator==(const RevokeJoinCode&, const RevokeJoinCode&) = default;
  };
  struct UnpairPeer {
    std::uint32_t id = 0;
    ::fleet::NodeId node;
    friend bool operator==(const UnpairPeer&, const UnpairPeer&) = default;
  };
  // Whether `head` is among `nodes`, and whether they make a launch, is the cluster
  // planner's question, not the reader's.
  struct PreviewCluster {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    // The type allows an empty list and repeated nodes, and keeps their order. Equality follows
    // that order: a, b and b, a are different messages.
    std::vector<::fleet::NodeId> nodes;
    ::fleet::NodeId head;
    // Declared without the default mark, whereas the settings of Preview and Launch have it.
    Settings settings;
    friend bool operator==(const PreviewCluster&, const PreviewCluster&) = default;
  };
  // Same members as PreviewCluster, again told apart by the tag alone. Later steps refer to it
  // through an epoch and do not repeat the recipe, nodes or settings.
  struct PrepareCluster {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    std::vector<::fleet::NodeId> nodes;
    ::fleet::NodeId head;
    Settings settings;
    friend bool operator==(const PrepareCluster&, const PrepareCluster&) = default;
  };
  struct CommitCluster {
    std::uint32_t id = 0;
    // The sole reference to what is being committed, since the message carries no recipe and no
    // nodes. It is plain text here, with no check on its form.
    std::string epoch;
    friend bool operator==(const CommitCluster&, const CommitCluster&) = default;
  };
  // The counterpart of CommitCluster, with the same two members; the alternative held decides
  // between going ahead and giving up.
  struct AbortCluster {
    std::uint32_t id = 0;
    std::string epoch;
    friend bool operator==(const AbortCluster&, const AbortCluster&) = default;
  };
  // Names no recipe, node or epoch, so what is to be stopped must come from the receiver's own
  // state.
  struct StopCluster {
    std::uint32_t id = 0;
    friend bool operator==(const StopCluster&, const StopCluster&) = default;
  };
  struct LaunchStats {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    std::optional<::fleet::NodeId> on;
    friend bool operator==(const LaunchStats&, const LaunchStats&) = default;
  };
  struct LaunchLogs {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    // Any 32-bit value can arrive, zero included; an upper limit is for the code that serves the
    // request. It has no default mark, so the page is expected to send it.
    std::uint32_t lines = 0;
    std::optional<::fleet::NodeId> on;
    friend bool operator==(const LaunchLogs&, const LaunchLogs&) = default;
  };
  // Like ListRecipes in its members: an id, and optionally the node that is to answer.
  struct Status {
    std::uint32_t id = 0;
    std::optional<::fleet::NodeId> on;
    friend bool operator==(const Status&, const Status&) = default;
  };

  // The order is binding: it is each variant's index.
  std::variant<Hello, ListRecipes, Preview, Launch, Stop, ListNodes, WatchFleet, PairPeer, PairPeerAt,
               MintJoinCode, ConfirmPairing, RejectPairing, RevokeJoinCode, UnpairPeer, PreviewCluster,
               PrepareCluster, CommitCluster, AbortCluster, StopCluster, LaunchStats, LaunchLogs, Status>
      v;

  // Reads one message from the text of one frame. Errors met while the text is scanned
  // carry their line and column; those met while the variant's fields are read do not.
  static base::Result<ClientMsg, json::Error> deserialize(std::string_view text);

  // Its partner is BASE_VARIANT_RECORD_HERE(ClientMsg, v) in msg.cpp; both must name the same type
  // and member.
  BASE_VARIANT_RECORD_APART(ClientMsg, v);
};

// Lists the variants in exactly the order of the std::variant above. The JSON templates pair the
// two by position, so Hello is 0 in both and Status 21. Swapping two entries here alone would pair
// a name with the wrong struct; a new variant goes to the same place in both lists.
template <std::same_as<ClientMsg> M>
auto describe(json::Tag<M>) {
  // Marks a field that may be missing. The member then takes its default: an empty map for
  // settings, no node for `on`, false for allow_control.
  constexpr auto dflt = json::defaulted;
  // "type" selects the entry by its first string, and the fields after it are then read into that
  // struct. {"type":"stop_cluster","id":7} gives alternative 18 with id 7.
  return json::tagged(
      "ClientMsg", "type", &M::v,
      json::variant<typename M::Hello>("hello", "Hello", json::field("protocol_version", &M::Hello::protocol_version),
                              json::field("token", &M::Hello::token)),
      json::variant<typename M::ListRecipes>("list_recipes", "ListRecipes", json::field("id", &M::ListRecipes::id),
                                    json::field("on", &M::ListRecipes::on, dflt)),
      json::variant<typename M::Preview>("preview", "Preview", json::field("id", &M::Preview::id),
                                json::field("recipe", &M::Preview::recipe),
                                json::field("settings", &M::Preview::settings, dflt),
                                json::field("on", &M::Preview::on, dflt)),
      json::variant<typename M::Launch>("launch", "Launch", json::field("id", &M::Launch::id),
                               json::field("recipe", &M::Launch::recipe),
                               json::field("settings", &M::Launch::settings, dflt),
                               json::field("on", &M::Launch::on, dflt)),
      json::variant<typename M::Stop>("stop", "Stop", json::field("id", &M::Stop::id), json::field("recipe", &M::Stop::recipe),
                             json::field("on", &M::Stop::on, dflt)),
      json::variant<typename M::ListNodes>("list_nodes", "ListNodes", json::field("id", &M::ListNodes::id)),
      json::variant<typename M::WatchFleet>("watch_fleet", "WatchFleet", json::field("id", &M::WatchFleet::id),
                                   json::field("vitals", &M::WatchFleet::vitals)),
      json::variant<typename M::PairPeer>("pair_peer", "PairPeer", json::field("id", &M::PairPeer::id),
                                 json::field("node", &M::PairPeer::node), json::field("code", &M::PairPeer::code)),
      json::variant<typename M::PairPeerAt>("pair_peer_at", "PairPeerAt", json::field("id", &M::PairPeerAt::id),
                                   json::field("target", &M::PairPeerAt::target),
                                   json::field("code", &M::PairPeerAt::code)),
      json::variant<typename M::MintJoinCode>("mint_join_code", "MintJoinCode", json::field("id", &M::MintJoinCode::id),
                                     json::field("allow_control", &M::MintJoinCode::allow_control, dflt)),
      json::variant<typename M::ConfirmPairing>("confirm_pairing", "ConfirmPairing",
                                       json::field("id", &M::ConfirmPairing::id),
                                       json::field("node", &M::ConfirmPairing::node),
                                       json::field("allow_control", &M::ConfirmPairing::allow_control, dflt)),
      json::variant<typename M::RejectPairing>("reject_pairing", "RejectPairing", json::field("id", &M::RejectPairing::id),
                                      json::field("node", &M::RejectPairing::node)),
      json::variant<typename M::RevokeJoinCode>("revoke_join_code", "RevokeJoinCode",
                                       json::field("id", &M::RevokeJoinCode::id)),
      json::variant<typename M::UnpairPeer>("unpair_peer", "UnpairPeer", json::field("id", &M::UnpairPeer::id),
                                   json::field("node", &M::UnpairPeer::node)),
      json::variant<typename M::PreviewCluster>("preview_cluster", "PreviewCluster",
                                       json::field("id", &M::PreviewCluster::id),
                                       json::field("recipe", &M::PreviewCluster::recipe),
                                       json::field("nodes", &M::PreviewCluster::nodes),
                                       json::field("head", &M::PreviewCluster::head),
                                       json::field("settings", &M::PreviewCluster::settings)),
      json::variant<typename M::PrepareCluster>("prepare_cluster", "PrepareCluster",
                                       json::field("id", &M::PrepareCluster::id),
                                       json::field("recipe", &M::PrepareCluster::recipe),
                                       json::field("nodes", &M::PrepareCluster::nodes),
                                       json::field("head", &M::PrepareCluster::head),
                                       json::field("settings", &M::PrepareCluster::settings)),
      json::variant<typename M::CommitCluster>("commit_cluster", "CommitCluster", json::field("id", &M::CommitCluster::id),
                                      json::field("epoch", &M::CommitCluster::epoch)),
      json::variant<typename M::AbortCluster>("abort_cluster", "AbortCluster", json::field("id", &M::AbortCluster::id),
                                     json::field("epoch", &M::AbortCluster::epoch)),
      json::variant<typename M::StopCluster>("stop_cluster", "StopCluster", json::field("id", &M::StopCluster::id)),
      json::variant<typename M::LaunchStats>("launch_stats", "LaunchStats", json::field("id", &M::LaunchStats::id),
                                    json::field("recipe", &M::LaunchStats::recipe),
                                    json::field("on", &M::LaunchStats::on, dflt)),
      json::variant<typename M::LaunchLogs>("launch_logs", "LaunchLogs", json::field("id", &M::LaunchLogs::id),
                                   json::field("recipe", &M::LaunchLogs::recipe),
                                   json::field("lines", &M::LaunchLogs::lines),
                                   json::field("on", &M::LaunchLogs::on, dflt)),
      json::variant<typename M::Status>("status", "Status", json::field("id", &M::Status::id),
                               json::field("on", &M::Status::on, dflt)));
}

}  // namespace msg

// Compiled once, in msg.cpp, and called by the messages that nest them.
JSON_COMPILED_APART(msg::RecipeInfo);
// Needs its JSON_COMPILED_HERE partner in msg.cpp, as does each of these lines.
JSON_COMPILED_APART(msg::LaunchReading);
JSON_COMPILED_APART(msg::RunningLaunch);
