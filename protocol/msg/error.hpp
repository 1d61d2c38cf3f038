#pragma once
// The agent's typed error: how a page learns that its request failed and how one agent
// tells another that a relayed request was not carried out. It has no display text of its
// own; the sentences travel in `detail` and `reason`, written by whoever raised it.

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
#include "protocol/json/settings.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/settings.hpp"

namespace msg::error {

struct AgentError {
  struct UnsupportedProtocol {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::uint32_t requested = 0;
    friend bool operator==(const UnsupportedProtocol&, const UnsupportedProtocol&) = default;
  };
  struct NotPaired {
    friend bool operator==(const NotPaired&, const NotPaired&) = default;
  };
  struct NotReady {
    friend bool operator==(const NotReady&, const NotReady&) = default;
  };
  struct InvalidMessage {
    std::string detail;
    friend bool operator==(const InvalidMessage&, const InvalidMessage&) = default;
  };
  // The recipe as the request named it, never checked: it may not be an identifier at all.
  struct UnknownRecipe {
    std::string recipe;
    friend bool operator==(const UnknownRecipe&, const UnknownRecipe&) = default;
  };
  struct NotLaunchable {
    id::RecipeId recipe;
    std::string reason;
    friend bool operator==(const NotLaunchable&, const NotLaunchable&) = default;
  };
  struct BadSettings {
    std::vector<settings::SettingError> errors;
    friend bool operator==(const BadSettings&, const BadSettings&) = default;
  };
  struct AlreadyRunning {
    id::RecipeId recipe;
    friend bool operator==(const AlreadyRunning&, const AlreadyRunning&) = default;
  };
  struct DockerUnavailable {
    std::string detail;
    friend bool operator==(const DockerUnavailable&, const DockerUnavailable&) = default;
  };
  struct LaunchFailed {
    std::string detail;
    friend bool operator==(const LaunchFailed&, const LaunchFailed&) = default;
  };
  // `node` is the machine the request was meant for.
  struct NotRoutable {
    ::fleet::NodeId node;
    std::string reason;
    friend bool operator==(const NotRoutable&, const NotRoutable&) = default;
  };
  // `via` is the machine that was asked to forward, when there was one.
  struct RelayRefused {
    ::fleet::NodeId node;
    std::optional<::fleet::NodeId> via;
    std::string detail;
    friend bool operator==(const RelayRefused&, const RelayRefused&) = default;
  };
  // `node` is the machine that refused to be controlled.
  struct ControlRefused {
    ::fleet::NodeId node;
    std::string reason;
    friend bool operator==(const ControlRefused&, const ControlRefused&) = default;
  };

  // The order is binding: it is the code's index on the wire.
  std::variant<UnsupportedProtocol, NotPaired, NotReady, InvalidMessage, UnknownRecipe, NotLaunchable,
               BadSettings, AlreadyRunning, DockerUnavailable, LaunchFailed, NotRoutable, RelayRefused,
               ControlRefused>
      v;

  // Appends the compact JSON object, "code" first.
  void serialize(json::Writer& w) const;
  // From the already parsed value of a reply's `error` member.
  static base::Result<AgentError, json::Error> deserialize(const json::Value& v);
  // Appends the one-line debug form.
  void fmt(std::string& out) const;

  BASE_VARIANT_RECORD_APART(AgentError, v);
};

template <std::same_as<AgentError> E>
auto describe(json::Tag<E>) {
  return json::tagged(
      "AgentError", "code", &E::v,
      json::variant<typename E::UnsupportedProtocol>("unsupported_protocol", "UnsupportedProtocol",
                                            json::field("min", &E::UnsupportedProtocol::min),
                                            json::field("max", &E::UnsupportedProtocol::max),
                                            json::field("requested", &E::UnsupportedProtocol::requested)),
      json::variant<typename E::NotPaired>("not_paired", "NotPaired"),
      json::variant<typename E::NotReady>("not_ready", "NotReady"),
      json::variant<typename E::InvalidMessage>("invalid_message", "InvalidMessage",
                                       json::field("detail", &E::InvalidMessage::detail)),
      json::variant<typename E::UnknownRecipe>("unknown_recipe", "UnknownRecipe",
                                      json::field("recipe", &E::UnknownRecipe::recipe)),
      json::variant<typename E::NotLaunchable>("not_launchable", "NotLaunchable",
                                      json::field("recipe", &E::NotLaunchable::recipe),
                                      json::field("reason", &E::NotLaunchable::reason)),
      json::variant<typename E::BadSettings>("bad_settings", "BadSettings", json::field("errors", &E::BadSettings::errors)),
      json::variant<typename E::AlreadyRunning>("already_running", "AlreadyRunning",
                                       json::field("recipe", &E::AlreadyRunning::recipe)),
      json::variant<typename E::DockerUnavailable>("docker_unavailable", "DockerUnavailable",
                                          json::field("detail", &E::DockerUnavailable::detail)),
      json::variant<typename E::LaunchFailed>("launch_failed", "LaunchFailed",
                                              json::field("detail", &E::LaunchFailed::detail)),
      json::variant<typename E::NotRoutable>("not_routable", "NotRoutable", json::field("node", &E::NotRoutable::node),
                                    json::field("reason", &E::NotRoutable::reason)),
      // `via` may be null but, in the array form, never left out.
      json::variant<typename E::RelayRefused>("relay_refused", "RelayRefused", json::field("node", &E::RelayRefused::node),
                                     json::field("via", &E::RelayRefused::via),
                                     json::field("detail", &E::RelayRefused::detail)),
      json::variant<typename E::ControlRefused>("control_refused", "ControlRefused",
                                       json::field("node", &E::ControlRefused::node),
                                       json::field("reason", &E::ControlRefused::reason)));
}

}  // namespace msg::error

// Compiled once, in error.cpp, and called by the messages that nest it.
JSON_COMPILED_APART(msg::error::AgentError);
