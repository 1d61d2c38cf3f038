#pragma once
// Launch control between agents: the request one agent relays to another on behalf of a
// browser page, and the one reply that answers it. A request and its answer correspond by
// position: the first seven replies answer the seven requests in order, and `Refused`
// answers any of them. Both only ever travel nested in a peer frame, so they are read from
// the frame's parsed value and their errors carry no line or column.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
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
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/error.hpp"

namespace msg::control {

struct ControlReq {
  struct ListRecipes {
    friend bool operator==(const ListRecipes&, const ListRecipes&) = default;
  };
  struct Preview {
    id::RecipeId recipe;
    Settings settings;
    friend bool operator==(const Preview&, const Preview&) = default;
  };
  struct Launch {
    id::RecipeId recipe;
    Settings settings;
    friend bool operator==(const Launch&, const Launch&) = default;
  };
  struct Stop {
    id::RecipeId recipe;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Stats {
    id::RecipeId recipe;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  // The serving node reads 0 lines as its default count and caps the rest.
  struct Logs {
    id::RecipeId recipe;
    std::uint32_t lines = 0;
    friend bool operator==(const Logs&, const Logs&) = default;
  };

  // The order is binding: it is the index on the wire and the pairing with replies.
  std::variant<ListRecipes, Preview, Launch, Stop, Status, Stats, Logs> v;

  // Appends the compact JSON object, "type" first and every field written.
  void serialize(json::Writer& w) const;
  // From the already parsed value of a frame's `req` member.
  static base::Result<ControlReq, json::Error> deserialize(const json::Value& v);
  // Appends the one-line debug form.
  void fmt(std::string& out) const;

  ControlReq() = default;
  BASE_VARIANT_RECORD_APART(ControlReq, v);
};

struct ControlRep {
  struct Recipes {
    std::vector<RecipeInfo> recipes;
    friend bool operator==(const Recipes&, const Recipes&) = default;
  };
  // The display form of the command the launch would run, and the settings it leaves out.
  struct Previewed {
    std::string command;
    std::vector<std::string> unapplied;
    friend bool operator==(const Previewed&, const Previewed&) = default;
  };
  struct Started {
    id::RecipeId recipe;
    std::string container;
    std::optional<std::string> endpoint;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Stopped {
    id::RecipeId recipe;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Status {
    std::vector<RunningLaunch> running;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Stats {
    id::RecipeId recipe;
    LaunchReading stats;
    friend bool operator==(const Stats&, const Stats&) = default;
  };
  struct Logs {
    id::RecipeId recipe;
    std::string container;
    std::vector<std::string> lines;
    bool running = false;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  // The agent `by` did not carry the request out.
  struct Refused {
    ::fleet::NodeId by;
    ::msg::error::AgentError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  // The order is binding: the first seven answer the requests of the same position.
  std::variant<Recipes, Previewed, Started, Stopped, Status, Stats, Logs, Refused> v;

  // Whether this reply answers `req`: the variant at the request's position, or a refusal.
  bool answers(const ControlReq& req) const;

  // Appends the compact JSON object, "type" first and every field written.
  void serialize(json::Writer& w) const;
  // From the already parsed value of a frame's `rep` member.
  static base::Result<ControlRep, json::Error> deserialize(const json::Value& v);
  // Appends the one-line debug form.
  void fmt(std::string& out) const;

  ControlRep() = default;
  BASE_VARIANT_RECORD_APART(ControlRep, v);
};

template <std::same_as<ControlReq> R>
auto describe(json::Tag<R>) {
  return json::tagged(
      "ControlReq", "type", &R::v, json::variant<typename R::ListRecipes>("list_recipes", "ListRecipes"),
      json::variant<typename R::Preview>("preview", "Preview", json::field("recipe", &R::Preview::recipe),
                                json::field("settings", &R::Preview::settings, json::defaulted)),
      json::variant<typename R::Launch>("launch", "Launch", json::field("recipe", &R::Launch::recipe),
                               json::field("settings", &R::Launch::settings, json::defaulted)),
      json::variant<typename R::Stop>("stop", "Stop", json::field("recipe", &R::Stop::recipe)),
      json::variant<typename R::Status>("status", "Status"),
      json::variant<typename R::Stats>("stats", "Stats", json::field("recipe", &R::Stats::recipe)),
      json::variant<typename R::Logs>("logs", "Logs", json::field("recipe", &R::Logs::recipe),
                             json::field("lines", &R::Logs::lines)));
}

template <std::same_as<ControlRep> R>
auto describe(json::Tag<R>) {
  return json::tagged(
      "ControlRep", "type", &R::v,
      json::variant<typename R::Recipes>("recipes", "Recipes", json::field("recipes", &R::Recipes::recipes)),
      json::variant<typename R::Previewed>("previewed", "Previewed", json::field("command", &R::Previewed::command),
                                  json::field("unapplied", &R::Previewed::unapplied)),
      // `endpoint` may be absent or null in an object, but never left out of an array.
      json::variant<typename R::Started>("started", "Started", json::field("recipe", &R::Started::recipe),
                                json::field("container", &R::Started::container),
                                json::field("endpoint", &R::Started::endpoint)),
      json::variant<typename R::Stopped>("stopped", "Stopped", json::field("recipe", &R::Stopped::recipe)),
      json::variant<typename R::Status>("status", "Status", json::field("running", &R::Status::running)),
      json::variant<typename R::Stats>("stats", "Stats", json::field("recipe", &R::Stats::recipe),
                              json::field("stats", &R::Stats::stats)),
      json::variant<typename R::Logs>("logs", "Logs", json::field("recipe", &R::Logs::recipe),
                             json::field("container", &R::Logs::container), json::field("lines", &R::Logs::lines),
                             json::field("running", &R::Logs::running)),
      json::variant<typename R::Refused>("refused", "Refused", json::field("by", &R::Refused::by),
                                json::field("error", &R::Refused::error)));
}

}  // namespace msg::control

// Compiled once, in control.cpp, and called by the messages that nest them.
JSON_COMPILED_APART(msg::control::ControlReq);
JSON_COMPILED_APART(msg::control::ControlRep);
