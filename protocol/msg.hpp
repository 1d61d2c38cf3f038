#pragma once
// The records that describe what a node runs, which travel nested in browser replies and
// in control replies between agents.

#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "protocol/id.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/ids.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"

namespace msg {

// One sample of a running engine's statistics; whatever could not be computed is absent.
struct LaunchReading {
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
  std::optional<id::RecipeId> recipe;
  std::string status;

  void serialize(json::Writer& w) const;
  static base::Result<RunningLaunch, json::Error> deserialize(const json::Value& v);

  friend bool operator==(const RunningLaunch&, const RunningLaunch&) = default;
};

inline auto describe(json::Tag<LaunchReading>) {
  using R = LaunchReading;
  return json::record<R>("LaunchReading", json::field("requests_total", &R::requests_total),
                         json::field("requests_active", &R::requests_active),
                         json::field("decode_tokens_per_s", &R::decode_tokens_per_s),
                         json::field("prompt_tokens_per_s", &R::prompt_tokens_per_s),
                         json::field("ttft_p50_s", &R::ttft_p50_s), json::field("ttft_p90_s", &R::ttft_p90_s),
                         json::field("accept_rate", &R::accept_rate),
                         json::field("prefix_hit_rate", &R::prefix_hit_rate), json::field("isl_mean", &R::isl_mean),
                         json::field("osl_mean", &R::osl_mean), json::field("window_s", &R::window_s));
}

inline auto describe(json::Tag<RunningLaunch>) {
  return json::record<RunningLaunch>("RunningLaunch", json::field("container", &RunningLaunch::container),
                                     json::field("recipe", &RunningLaunch::recipe),
                                     json::field("status", &RunningLaunch::status));
}

}  // namespace msg
