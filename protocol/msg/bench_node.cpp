/*
 * Reads and writes a benchmark node's description as JSON. Each type's members hand over to the
 * generic codec, and the free functions at the end forward to them, except the boxed reader, which
 * calls the codec itself.
 */
#include "protocol/msg/bench_node.hpp"

#include "protocol/json/codec.hpp"

// Pairs with JSON_COMPILED_APART at the end of the header. The four part types, from GpuInfo to
// BuiltSha, are named in neither place.
JSON_COMPILED_HERE(msg::bench_node::BenchNodeInfo);

namespace msg::bench_node {

void GpuInfo::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<GpuInfo, json::Error> GpuInfo::deserialize(const json::Value& v) { return json::from_value<GpuInfo>(v); }

void HostThermal::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<HostThermal, json::Error> HostThermal::deserialize(const json::Value& v) {
  return json::from_value<HostThermal>(v);
}

void RepoInfo::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<RepoInfo, json::Error> RepoInfo::deserialize(const json::Value& v) {
  return json::from_value<RepoInfo>(v);
}

void BuiltSha::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<BuiltSha, json::Error> BuiltSha::deserialize(const json::Value& v) {
  return json::from_value<BuiltSha>(v);
}

void BenchNodeInfo::serialize(json::Writer& w) const { json::write_value(w, *this); }
base::Result<BenchNodeInfo, json::Error> BenchNodeInfo::deserialize(const json::Value& v) {
  return json::from_value<BenchNodeInfo>(v);
}
// Appends, so text already in `out` stays in front of the description.
void BenchNodeInfo::fmt(std::string& out) const { out += json::debug_string(*this); }

base::Result<BenchNodeInfo, json::Error> bench_node_info_from_content(const json::Value& v) {
  return BenchNodeInfo::deserialize(v);
}
// Asks the codec for the unique_ptr itself instead of going through BenchNodeInfo::deserialize, so
// the value comes back in the form that BenchRep::NodeInfo stores.
base::Result<std::unique_ptr<BenchNodeInfo>, json::Error> boxed_bench_node_info_from_content(const json::Value& v) {
  return json::from_value<std::unique_ptr<BenchNodeInfo>>(v);
}
base::Result<GpuInfo, json::Error> gpu_info_from_content(const json::Value& v) { return GpuInfo::deserialize(v); }
base::Result<HostThermal, json::Error> host_thermal_from_content(const json::Value& v) {
  return HostThermal::deserialize(v);
}
base::Result<RepoInfo, json::Error> repo_info_from_content(const json::Value& v) { return RepoInfo::deserialize(v); }
base::Result<BuiltSha, json::Error> built_sha_from_content(const json::Value& v) { return BuiltSha::deserialize(v); }

}  // namespace msg::bench_node
