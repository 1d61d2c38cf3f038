/*
 * Defines the node description as plain records and gives each a describe() that ties its JSON
 * keys to members. The codec works from that one list in both directions, so serialize,
 * deserialize and the free readers agree on the keys. GpuInfo, HostThermal, RepoInfo and BuiltSha
 * are parts that BenchNodeInfo nests, beside the summary of the running job. A record may also
 * arrive as an array matched by position, so the order of fields in a describe() is part of the
 * format, not just their names.
 */
#pragma once
// What a benchmark node says about itself in answer to `node_info`: who it is, whether it
// takes jobs, its accelerator, thermal readings and alerts, its engine checkout and builds,
// how busy it is, its queue and its limits. Every member is always written (an absent value
// as null); on reading, the optional members take absence and null alike as none, and every
// member of `HostThermal` may be left out.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"
#include "protocol/json/bench.hpp"
#include "protocol/json/compiled.hpp"
#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/fleet.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/msg/bench.hpp"
#include "protocol/msg/bench_job.hpp"

namespace msg::bench_node {

using ::fleet::node::Metric;
using ::fleet::node::NodeAlert;
using msg::bench::Sha;

// BenchNodeInfo holds at most one of these, so a node with several accelerators gives one name,
// one driver version and one set of readings for them, with `count` beside it.
struct GpuInfo {
  std::string name;
  std::uint32_t count = 0;
  std::string driver_version;
  std::string cuda_version;
  Metric sm_clock_mhz;
  // With 2000 here, a clock of 1500 counts as clamped and one of exactly 2000 does not. None
  // leaves nothing to compare the clock with.
  std::optional<std::uint32_t> sm_clock_healthy_mhz;  // below it the clock counts as clamped
  Metric temperature_c;
  Metric memory_total_bytes;
  Metric memory_used_frac;
  bool memory_is_unified = false;

  void serialize(json::Writer& w) const;
  static base::Result<GpuInfo, json::Error> deserialize(const json::Value& v);
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

// A missing `chassis_temps_c` and an empty list both read as an empty vector, so the two cannot be
// told apart afterwards.
struct HostThermal {
  std::vector<double> chassis_temps_c;  // one per thermal zone, degrees Celsius
  // Has three states, so test has_value() and the value separately: a plain `if
  // (throttle_thermal)` is also true for a reading of false.
  std::optional<bool> throttle_thermal;
  std::optional<double> sm_clock_max_mhz;
  // Counted in kilobytes, while GpuInfo gives its memory in bytes; convert before comparing the
  // two.
  std::optional<std::uint64_t> mem_total_kb;

  void serialize(json::Writer& w) const;
  static base::Result<HostThermal, json::Error> deserialize(const json::Value& v);
  friend bool operator==(const HostThermal&, const HostThermal&) = default;
};

struct RepoInfo {
  std::string path;
  std::string remote_name;
  // Not an optional, so test it with empty(): the unreadable case never shows up as none, unlike
  // `head_sha` below.
  std::string remote_url;  // empty when it could not be read
  std::optional<Sha> head_sha;
  std::optional<std::uint64_t> fetched_at_s;

  void serialize(json::Writer& w) const;
  static base::Result<RepoInfo, json::Error> deserialize(const json::Value& v);
  friend bool operator==(const RepoInfo&, const RepoInfo&) = default;
};

// `sha` names the source that was built and `binary_sha256` the resulting binary, so neither can
// stand in for the other.
struct BuiltSha {
  Sha sha;
  std::string binary_sha256;
  std::uint64_t built_at_s = 0;
  std::uint64_t bytes = 0;

  void serialize(json::Writer& w) const;
  static base::Result<BuiltSha, json::Error> deserialize(const json::Value& v);
  friend bool operator==(const BuiltSha&, const BuiltSha&) = default;
};

// The default equality compares the changing readings too, such as free disk space and
// temperatures, so two descriptions of one node taken moments apart may well be unequal.
struct BenchNodeInfo {
  ::fleet::NodeId node;
  ::fleet::DisplayName name;
  std::string agent_version;
  std::uint32_t peer_version_max = 0;
  // Reading does not tie the flag to `disabled_reason`: a reason may come with true, or be missing
  // with false. Decide by the flag and use the reason as text only; the same goes for `busy` and
  // `busy_reason`.
  bool bench_enabled = false;
  std::optional<std::string> disabled_reason;
  std::optional<GpuInfo> gpu;
  // None differs from a part with nothing in it: `"thermal":null` gives none, while `"thermal":{}`
  // gives a HostThermal whose members are all at their defaults.
  std::optional<HostThermal> thermal;
  std::vector<NodeAlert> alerts;
  std::optional<std::string> hardware_class;
  std::optional<RepoInfo> corvane_repo;
  std::optional<std::string> corvane_home;
  std::optional<std::string> signer_fp;
  std::optional<std::string> signer_pubkey_hex;
  bool recipes_synced = false;
  std::vector<BuiltSha> built_shas;
  bool busy = false;
  std::optional<std::string> busy_reason;
  // Held by value, so JobSummary must be a complete type here; a forward declaration in place of
  // bench_job.hpp would not compile.
  std::optional<msg::bench::JobSummary> running_job;
  std::uint32_t queued = 0;
  std::uint32_t queue_depth = 0;
  Metric disk_free_bytes;
  std::uint64_t min_free_disk_bytes = 0;
  double min_free_fraction = 0;
  Metric host_free_fraction;
  std::uint32_t max_run_s = 0;

  void serialize(json::Writer& w) const;
  static base::Result<BenchNodeInfo, json::Error> deserialize(const json::Value& v);
  void fmt(std::string& out) const;
  friend bool operator==(const BenchNodeInfo&, const BenchNodeInfo&) = default;
};

// The readers other modules call by name.
base::Result<BenchNodeInfo, json::Error> bench_node_info_from_content(const json::Value& v);
// For a `node_info` reply, which holds the description apart: nothing is allocated when
// the reading fails.
base::Result<std::unique_ptr<BenchNodeInfo>, json::Error> boxed_bench_node_info_from_content(const json::Value& v);
// A part read alone follows the same rules as one inside a description, since its describe()
// serves both.
base::Result<GpuInfo, json::Error> gpu_info_from_content(const json::Value& v);
base::Result<HostThermal, json::Error> host_thermal_from_content(const json::Value& v);
base::Result<RepoInfo, json::Error> repo_info_from_content(const json::Value& v);
base::Result<BuiltSha, json::Error> built_sha_from_content(const json::Value& v);

// No field is marked defaulted, so the array form must carry all ten values, with null for an
// absent `sm_clock_healthy_mhz`. Only an object may leave that key out.
template <std::same_as<GpuInfo> G>
auto describe(json::Tag<G>) {
  return json::record<G>("GpuInfo", json::field("name", &G::name), json::field("count", &G::count),
                         json::field("driver_version", &G::driver_version),
                         json::field("cuda_version", &G::cuda_version), json::field("sm_clock_mhz", &G::sm_clock_mhz),
                         json::field("sm_clock_healthy_mhz", &G::sm_clock_healthy_mhz),
                         json::field("temperature_c", &G::temperature_c),
                         json::field("memory_total_bytes", &G::memory_total_bytes),
                         json::field("memory_used_frac", &G::memory_used_frac),
                         json::field("memory_is_unified", &G::memory_is_unified));
}

// Every member has a default, so `{}` and `[]` are readings with nothing in them.
template <std::same_as<HostThermal> H>
auto describe(json::Tag<H>) {
  // Because fields can be left off the end of an array, `[[41.5],true]` sets the temperatures and
  // the throttle flag and leaves the last two members none.
  return json::record<H>("HostThermal", json::field("chassis_temps_c", &H::chassis_temps_c, json::defaulted),
                         json::field("throttle_thermal", &H::throttle_thermal, json::defaulted),
                         json::field("sm_clock_max_mhz", &H::sm_clock_max_mhz, json::defaulted),
                         json::field("mem_total_kb", &H::mem_total_kb, json::defaulted));
}

// The last two fields are optional but not defaulted: an object may omit them, while an array
// without them needs two closing nulls to be accepted.
template <std::same_as<RepoInfo> R>
auto describe(json::Tag<R>) {
  return json::record<R>("RepoInfo", json::field("path", &R::path), json::field("remote_name", &R::remote_name),
                         json::field("remote_url", &R::remote_url), json::field("head_sha", &R::head_sha),
                         json::field("fetched_at_s", &R::fetched_at_s));
}

// All four fields must be present in either form. The zeros in the struct serve code that builds a
// BuiltSha, not a reader filling gaps.
template <std::same_as<BuiltSha> B>
auto describe(json::Tag<B>) {
  return json::record<B>("BuiltSha", json::field("sha", &B::sha), json::field("binary_sha256", &B::binary_sha256),
                         json::field("built_at_s", &B::built_at_s), json::field("bytes", &B::bytes));
}

// A member added to the struct but not listed here still compiles: it is neither written nor read,
// yet equality compares it, so a round trip can yield an unequal value. Adding a field in the
// middle shifts the array position of those after it; at the end and marked defaulted, it leaves
// older input readable.
template <std::same_as<BenchNodeInfo> I>
auto describe(json::Tag<I>) {
  return json::record<I>(
      "BenchNodeInfo", json::field("node", &I::node), json::field("name", &I::name),
      json::field("agent_version", &I::agent_version), json::field("peer_version_max", &I::peer_version_max),
      json::field("bench_enabled", &I::bench_enabled), json::field("disabled_reason", &I::disabled_reason),
      json::field("gpu", &I::gpu), json::field("thermal", &I::thermal), json::field("alerts", &I::alerts),
      json::field("hardware_class", &I::hardware_class), json::field("corvane_repo", &I::corvane_repo),
      json::field("corvane_home", &I::corvane_home), json::field("signer_fp", &I::signer_fp),
      json::field("signer_pubkey_hex", &I::signer_pubkey_hex), json::field("recipes_synced", &I::recipes_synced),
      json::field("built_shas", &I::built_shas), json::field("busy", &I::busy),
      json::field("busy_reason", &I::busy_reason), json::field("running_job", &I::running_job),
      json::field("queued", &I::queued), json::field("queue_depth", &I::queue_depth),
      json::field("disk_free_bytes", &I::disk_free_bytes),
      json::field("min_free_disk_bytes", &I::min_free_disk_bytes),
      json::field("min_free_fraction", &I::min_free_fraction),
      json::field("host_free_fraction", &I::host_free_fraction), json::field("max_run_s", &I::max_run_s));
}

}  // namespace msg::bench_node

// Compiled once, in bench_node.cpp, and called by the messages that nest it.
JSON_COMPILED_APART(msg::bench_node::BenchNodeInfo);
