/*
 * Holds the out-of-line bodies of the three nested records and of the browser message, all of them
 * thin calls into the JSON templates, so that those templates are instantiated here for everyone
 * who includes the header.
 */
#include "protocol/msg.hpp"

#include "protocol/json/codec.hpp"

JSON_COMPILED_HERE(msg::RecipeInfo);
JSON_COMPILED_HERE(msg::LaunchReading);
JSON_COMPILED_HERE(msg::RunningLaunch);

namespace msg {

void RecipeInfo::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<RecipeInfo, json::Error> RecipeInfo::deserialize(const json::Value& v) {
  return json::from_value<RecipeInfo>(v);
}

void LaunchReading::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<LaunchReading, json::Error> LaunchReading::deserialize(const json::Value& v) {
  return json::from_value<LaunchReading>(v);
}

void RunningLaunch::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<RunningLaunch, json::Error> RunningLaunch::deserialize(const json::Value& v) {
  return json::from_value<RunningLaunch>(v);
}

// Starts from raw text, whereas the records above start from a parsed value.
base::Result<ClientMsg, json::Error> ClientMsg::deserialize(std::string_view text) {
  return json::from_text<ClientMsg>(text);
}

BASE_VARIANT_RECORD_HERE(ClientMsg, v);

}  // namespace msg
