/*
 * Declares one record that can hold any single message for the page, together with the table that
 * maps it to JSON. A sender fills one of the nested structs, puts it in `v` and calls serialize,
 * which lends the caller's buffer to a writer, lets json::write_value follow the table from
 * describe, and hands the buffer back. The "type" text comes from the alternative held, so no
 * struct stores its own tag. Errors, fleet changes and rank rows bring their own describe from
 * their headers. A new message needs a struct, a place in the variant and an entry in describe.
 */
#pragma once
// Everything the agent sends to the web control page: the greeting, one reply per request
// and the fleet changes it pushes unasked. Written only; the page is the reader. Every field
// is written every time, an absent one as null. A reply carries the `id` of the request it
// answers; `on` and `via` say which node served a relayed request and which peer relayed
// it, and are null for a reply produced on this node.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/variant_record.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/id.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/fleet.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/settings.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/error.hpp"
#include "protocol/msg/fleet.hpp"
#include "protocol/settings.hpp"

namespace msg::server {

using ::fleet::NodeId;
using OptNode = std::optional<::fleet::NodeId>;

struct ServerMsg {
  // Has no `id`, like Ready and FleetEvent: the page cannot match these three to a request by
  // number and has to act on the "type" alone.
  struct Welcome {
    // The greeting gives a range as two numbers, while Ready names one single version.
    std::uint32_t protocol_min = 0;
    std::uint32_t protocol_max = 0;
    std::string agent_version;
    // Compares field by field. A new field joins the comparison by itself, but if its type has no
    // == the operator becomes deleted and comparing two messages no longer compiles.
    friend bool operator==(const Welcome&, const Welcome&) = default;
  };
  // `can_launch` is true exactly when there is no reason.
  struct Ready {
    std::uint32_t protocol_version = 0;
    std::vector<settings::SettingSpec> schema;
    std::vector<RecipeInfo> recipes;
    // The defaults, false with no reason, do not meet the rule above, and nothing in the type
    // enforces it. Whoever fills a Ready must set one of the two: true and no reason, or false and
    // a text.
    bool can_launch = false;
    std::optional<std::string> can_launch_reason;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Recipes {
    // Copied from the request. The default 0 is written as an ordinary number and not as a mark
    // for "none", so a reply whose `id` was left unset reads as the answer to request 0.
    std::uint32_t id = 0;
    std::vector<RecipeInfo> recipes;
    // If node B served the request and peer A relayed it, `on` is B and `via` is A. The reply
    // structs that lack this pair have no way to say that another node served them.
    OptNode on;
    OptNode via;
    // The `id`, `on` and `via` count too: the same listing sent for requests 3 and 4 compares
    // unequal.
    friend bool operator==(const Recipes&, const Recipes&) = default;
  };
  struct Preview {
    std::uint32_t id = 0;
    std::string command;
    // The rank rows of a cluster preview call their list `unmapped`, so a reader of both previews
    // has to look under two different keys.
    std::vector<std::string> unapplied;
    OptNode on;
    OptNode via;
    friend bool operator==(const Preview&, const Preview&) = default;
  };
  struct Started {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    std::string container;
    // Null means that there is no endpoint, which the page can tell apart from an empty text.
    std::optional<std::string> endpoint;
    OptNode on;
    OptNode via;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Status {
    std::uint32_t id = 0;
    // An empty list is a complete answer, not a failure; failures travel as Error.
    std::vector<RunningLaunch> running;
    OptNode on;
    OptNode via;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // Names the recipe but no container, unlike Started, so the page has to match the two by recipe
  // and node.
  struct Stopped {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    OptNode on;
    OptNode via;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Nodes {
    std::uint32_t id = 0;
    // Whole descriptors, the same type that a pushed NodeChanged carries, so the page can replace
    // an entry outright instead of merging fields.
    std::vector<::fleet::node::NodeDescriptor> nodes;
    friend bool operator==(const Nodes&, const Nodes&) = default;
  };
  // Wraps one tagged object in another, each with its own tag key:
  // {"type":"fleet_event","event":{"change":"node_gone","node":...}}. Inside ServerMsg the bare
  // name means this wrapper, which is why the member below spells out the full namespace.
  struct FleetEvent {
    ::msg::fleet::FleetEvent event;
    friend bool operator==(const FleetEvent&, const FleetEvent&) = default;
  };
  // A target that could not be paired at all has no node, empty name and address, and
  // the failure in `detail`.
  struct PairAtResult {
    std::uint32_t id = 0;
    OptNode node;
    std::string name;
    std::string address;
    bool exchanged = false;
    // Unset is written as null, whereas `detail` has no absent state and is an empty text when
    // there is nothing to tell.
    std::optional<std::string> verification;
    std::string detail;
    friend bool operator==(const PairAtResult&, const PairAtResult&) = default;
  };
  struct PairResult {
    std::uint32_t id = 0;
    // Cannot be absent here, unlike in PairAtResult, so a node must be known before this reply can
    // be built. The name and address are not repeated.
    NodeId node;
    bool exchanged = false;
    std::optional<std::string> verification;
    std::string detail;
    friend bool operator==(const PairResult&, const PairResult&) = default;
  };
  struct PairDecision {
    std::uint32_t id = 0;
    NodeId node;
    // Starts false, so a decision that was never filled in is reported as no trust.
    bool trusted = false;
    std::string detail;
    friend bool operator==(const PairDecision&, const PairDecision&) = default;
  };
  // A revoked code is answered with no code, no addresses and 0.
  struct JoinInvitation {
    std::uint32_t id = 0;
    std::optional<std::string> code;
    std::vector<std::string> addresses;
    // A span in seconds and not a clock time, so the page's clock need not agree with the agent's:
    // 600 is ten minutes.
    std::uint64_t expires_in_s = 0;
    friend bool operator==(const JoinInvitation&, const JoinInvitation&) = default;
  };
  struct ClusterPreview {
    std::uint32_t id = 0;
    // Each row carries its own node, name and rank number, so a reader need not take the rank from
    // the position in the list.
    std::vector<::msg::fleet::RankPreview> ranks;
    std::optional<std::string> link_warning;
    friend bool operator==(const ClusterPreview&, const ClusterPreview&) = default;
  };
  struct ClusterPrepared {
    std::uint32_t id = 0;
    // Held as text, as in the peer frames Prepare and Commit, so it can be passed on without being
    // parsed.
    std::string epoch;
    std::vector<::msg::fleet::RankPrepare> ranks;
    // The verdict for the whole cluster. Nothing here derives it from the rows' `prepared` flags,
    // so the builder must set it to agree with them; until then it stays false and permits no
    // commit.
    bool may_commit = false;
    friend bool operator==(const ClusterPrepared&, const ClusterPrepared&) = default;
  };
  struct ClusterStarted {
    std::uint32_t id = 0;
    std::string epoch;
    std::vector<::msg::fleet::RankStarted> ranks;
    friend bool operator==(const ClusterStarted&, const ClusterStarted&) = default;
  };
  struct ClusterStopped {
    std::uint32_t id = 0;
    // Uses the same row type as ClusterStarted, so a change to RankStarted alters both messages.
    // Unlike there, no epoch is sent.
    std::vector<::msg::fleet::RankStarted> ranks;
    friend bool operator==(const ClusterStopped&, const ClusterStopped&) = default;
  };
  struct Stats {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    // Nested under a key that equals the message's tag: "stats" is both the value of "type" and
    // the name of this member.
    LaunchReading stats;
    OptNode on;
    OptNode via;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Logs {
    std::uint32_t id = 0;
    id::RecipeId recipe;
    std::string container;
    // One array element per line, so the page need not split text. The list is independent of
    // `running`: lines can be sent along with false.
    std::vector<std::string> lines;
    bool running = false;
    OptNode on;
    OptNode via;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  // `id` is null when the failure belongs to no request (a refused greeting, an unreadable
  // or binary frame, a second greeting).
  struct Error {
    // The only `id` that can be null, so the page must test for null before looking up the
    // request. A failed request 7 on an unpaired page gives
    // {"type":"error","id":7,"error":{"code":"not_paired"}}.
    std::optional<std::uint32_t> id;
    ::msg::error::AgentError error;
    friend bool operator==(const Error&, const Error&) = default;
  };

  // Keep this list and the entries in describe in the same order, since the codec's tag names are
  // indexed by the variant's position, as tag_of does for peer frames. Nodes, for example, has
  // index 7 and is the eighth entry there.
  std::variant<Welcome, Ready, Recipes, Preview, Started, Status, Stopped, Nodes, FleetEvent, PairAtResult,
               PairResult, PairDecision, JoinInvitation, ClusterPreview, ClusterPrepared, ClusterStarted,
               ClusterStopped, Stats, Logs, Error>
      v;

  // Appends the compact JSON form of the message to `out`.
  void serialize(std::string& out) const;

  // The counterpart, BASE_VARIANT_RECORD_HERE, stands in server.cpp and must name the same type
  // and member.
  BASE_VARIANT_RECORD_APART(ServerMsg, v);
};

// Being a template, the table is instantiated only where the codec asks for it, which spares every
// other file that includes this header the work. The constraint keeps it from matching other
// types.
template <std::same_as<ServerMsg> M>
auto describe(json::Tag<M>) {
  // The quoted names are the contract with the page: renaming a C++ member leaves the JSON alone,
  // while changing a literal breaks the reader. A field added to a struct but not listed here
  // compiles and is silently left out of the message. No field is marked json::defaulted, as some
  // of the peer greeting are, because these messages are never read back.
  return json::tagged(
      "ServerMsg", "type", &M::v,
      json::variant<typename M::Welcome>("welcome", "Welcome", json::field("protocol_min", &M::Welcome::protocol_min),
                                json::field("protocol_max", &M::Welcome::protocol_max),
                                json::field("agent_version", &M::Welcome::agent_version)),
      json::variant<typename M::Ready>("ready", "Ready", json::field("protocol_version", &M::Ready::protocol_version),
                              json::field("schema", &M::Ready::schema), json::field("recipes", &M::Ready::recipes),
                              json::field("can_launch", &M::Ready::can_launch),
                              json::field("can_launch_reason", &M::Ready::can_launch_reason)),
      json::variant<typename M::Recipes>("recipes", "Recipes", json::field("id", &M::Recipes::id),
                                json::field("recipes", &M::Recipes::recipes), json::field("on", &M::Recipes::on),
                                json::field("via", &M::Recipes::via)),
      json::variant<typename M::Preview>("preview", "Preview", json::field("id", &M::Preview::id),
                                json::field("command", &M::Preview::command),
                                json::field("unapplied", &M::Preview::unapplied), json::field("on", &M::Preview::on),
                                json::field("via", &M::Preview::via)),
      json::variant<typename M::Started>("started", "Started", json::field("id", &M::Started::id),
                                json::field("recipe", &M::Started::recipe),
                                json::field("container", &M::Started::container),
                                json::field("endpoint", &M::Started::endpoint), json::field("on", &M::Started::on),
                                json::field("via", &M::Started::via)),
      json::variant<typename M::Status>("status", "Status", json::field("id", &M::Status::id),
                               json::field("running", &M::Status::running), json::field("on", &M::Status::on),
                               json::field("via", &M::Status::via)),
      json::variant<typename M::Stopped>("stopped", "Stopped", json::field("id", &M::Stopped::id),
                                json::field("recipe", &M::Stopped::recipe), json::field("on", &M::Stopped::on),
                                json::field("via", &M::Stopped::via)),
      json::variant<typename M::Nodes>("nodes", "Nodes", json::field("id", &M::Nodes::id),
                              json::field("nodes", &M::Nodes::nodes)),
      json::variant<typename M::FleetEvent>("fleet_event", "FleetEvent", json::field("event", &M::FleetEvent::event)),
      json::variant<typename M::PairAtResult>("pair_at_result", "PairAtResult", json::field("id", &M::PairAtResult::id),
                                     json::field("node", &M::PairAtResult::node),
                                     json::field("name", &M::PairAtResult::name),
                                     json::field("address", &M::PairAtResult::address),
                                     json::field("exchanged", &M::PairAtResult::exchanged),
                                     json::field("verification", &M::PairAtResult::verification),
                                     json::field("detail", &M::PairAtResult::detail)),
      json::variant<typename M::PairResult>("pair_result", "PairResult", json::field("id", &M::PairResult::id),
                                   json::field("node", &M::PairResult::node),
                                   json::field("exchanged", &M::PairResult::exchanged),
                                   json::field("verification", &M::PairResult::verification),
                                   json::field("detail", &M::PairResult::detail)),
      json::variant<typename M::PairDecision>("pair_decision", "PairDecision", json::field("id", &M::PairDecision::id),
                                     json::field("node", &M::PairDecision::node),
                                     json::field("trusted", &M::PairDecision::trusted),
                                     json::field("detail", &M::PairDecision::detail)),
      json::variant<typename M::JoinInvitation>("join_invitation", "JoinInvitation",
                                       json::field("id", &M::JoinInvitation::id),
                                       json::field("code", &M::JoinInvitation::code),
                                       json::field("addresses", &M::JoinInvitation::addresses),
                                       json::field("expires_in_s", &M::JoinInvitation::expires_in_s)),
      json::variant<typename M::ClusterPreview>("cluster_preview", "ClusterPreview",
                                       json::field("id", &M::ClusterPreview::id),
                                       json::field("ranks", &M::ClusterPreview::ranks),
                                       json::field("link_warning", &M::ClusterPreview::link_warning)),
      json::variant<typename M::ClusterPrepared>("cluster_prepared", "ClusterPrepared",
                                        json::field("id", &M::ClusterPrepared::id),
                                        json::field("epoch", &M::ClusterPrepared::epoch),
                                        json::field("ranks", &M::ClusterPrepared::ranks),
                                        json::field("may_commit", &M::ClusterPrepared::may_commit)),
      json::variant<typename M::ClusterStarted>("cluster_started", "ClusterStarted",
                                       json::field("id", &M::ClusterStarted::id),
                                       json::field("epoch", &M::ClusterStarted::epoch),
                                       json::field("ranks", &M::ClusterStarted::ranks)),
      json::variant<typename M::ClusterStopped>("cluster_stopped", "ClusterStopped",
                                       json::field("id", &M::ClusterStopped::id),
                                       json::field("ranks", &M::ClusterStopped::ranks)),
      json::variant<typename M::Stats>("stats", "Stats", json::field("id", &M::Stats::id),
                              json::field("recipe", &M::Stats::recipe), json::field("stats", &M::Stats::stats),
                              json::field("on", &M::Stats::on), json::field("via", &M::Stats::via)),
      json::variant<typename M::Logs>("logs", "Logs", json::field("id", &M::Logs::id), json::field("recipe", &M::Logs::recipe),
                             json::field("container", &M::Logs::container), json::field("lines", &M::Logs::lines),
                             json::field("running", &M::Logs::running), json::field("on", &M::Logs::on),
                             json::field("via", &M::Logs::via)),
      json::variant<typename M::Error>("error", "Error", json::field("id", &M::Error::id),
                              json::field("error", &M::Error::error)));
}

}  // namespace msg::server
