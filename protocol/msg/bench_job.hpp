#pragma once
// One benchmark job as a node lists it: a `status` reply carries a list of them, and a node
// description its running job.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "protocol/json/bench.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_event.hpp"

namespace msg::bench {

struct JobSummary {
  JobId job;
  JobKey job_key;
  Sha sha;
  GateId gate;
  JobState state = JobState::Queued;
  std::uint64_t created_at_s = 0;
  std::uint64_t updated_at_s = 0;
  std::uint64_t seq_high = 0;  // as of the node's last save of the job's record
  std::optional<bench_event::Outcome> outcome;  // none until the job is done

  void serialize(json::Writer& w) const;
  static base::Result<JobSummary, json::Error> deserialize(const json::Value& v);
  void fmt(std::string& out) const;
  friend bool operator==(const JobSummary&, const JobSummary&) = default;
};

base::Result<JobSummary, json::Error> job_summary_from_content(const json::Value& v);
// A state from its name alone (the text of a JSON string, or the key of a one-member object).
base::Result<JobState, json::Error> job_state_variant_from_content(std::string_view name);

// The outcome may be left off the end of the array form.
template <std::same_as<JobSummary> J>
auto describe(json::Tag<J>) {
  return json::record<J>("JobSummary", json::field("job", &J::job), json::field("job_key", &J::job_key),
                         json::field("sha", &J::sha), json::field("gate", &J::gate), json::field("state", &J::state),
                         json::field("created_at_s", &J::created_at_s), json::field("updated_at_s", &J::updated_at_s),
                         json::field("seq_high", &J::seq_high),
                         json::field("outcome", &J::outcome, json::defaulted));
}

}  // namespace msg::bench

// Compiled once, in bench_job.cpp, and called by the messages that nest it.
JSON_COMPILED_APART(msg::bench::JobSummary);
