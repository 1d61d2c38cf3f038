/*
 * Compiles the JSON reading and writing of JobSummary once for the messages that nest it; its
 * members hand over to the generic codec.
 */
#include "protocol/msg/bench_job.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::bench::JobSummary);

namespace msg::bench {

void JobSummary::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<JobSummary, json::Error> JobSummary::deserialize(const json::Value& v) {
  return json::from_value<JobSummary>(v);
}
void JobSummary::fmt(std::string& out) const { out += json::debug_string(*this); }

base::Result<JobSummary, json::Error> job_summary_from_content(const json::Value& v) {
  return JobSummary::deserialize(v);
}

// Wraps the bare name in a string value, so it is read by the same rules as a state inside a
// message.
base::Result<JobState, json::Error> job_state_variant_from_content(std::string_view name) {
  return json::from_value<JobState>(json::Value(name));
}

}  // namespace msg::bench
