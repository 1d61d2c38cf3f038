/*
 * Holds the single compiled copy of AgentError's JSON reader, writer and debug text, each
 * forwarding to the codec, which follows the header's describe table.
 */
#include "protocol/msg/error.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::error::AgentError);

namespace msg::error {

void AgentError::serialize(json::Writer& w) const { json::write_value(w, *this); }

base::Result<AgentError, json::Error> AgentError::deserialize(const json::Value& v) {
  return json::from_value<AgentError>(v);
}

void AgentError::fmt(std::string& out) const { out += json::debug_string(*this); }

BASE_VARIANT_RECORD_HERE(AgentError, v);

}  // namespace msg::error
