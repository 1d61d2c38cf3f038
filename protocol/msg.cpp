#include "protocol/msg.hpp"

#include "protocol/json/codec.hpp"

namespace msg {

void LaunchReading::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<LaunchReading, json::Error> LaunchReading::deserialize(const json::Value& v) {
  return json::from_value<LaunchReading>(v);
}

void RunningLaunch::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<RunningLaunch, json::Error> RunningLaunch::deserialize(const json::Value& v) {
  return json::from_value<RunningLaunch>(v);
}

}  // namespace msg
