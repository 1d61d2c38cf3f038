/*
 * Checks how a bench node's description is turned into JSON and read back, down to the exact text
 * and the exact error message. One test fills every optional part, compares the written text, then
 * reads it into an equal object. The other runs a table of small edits to a minimal description
 * through the reader and compares each outcome. The edits are made on parsed JSON by one helper,
 * whose calls nest so that a single input can carry several changes.
 */
#include "protocol/msg/bench_node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "json_support.hpp"
#include "msg_support.hpp"

namespace {

using namespace msg::bench_node;
using benchtest::kSha;
using msgtest::outcome;
using msgtest::written;

// The bare description with one member replaced (or added), or removed when `value` is none.
std::string with(std::string_view key, std::optional<std::string> value, std::string base = benchtest::bare_node_json()) {
  // Both `base` and `value` are JSON text and are dereferenced unchecked, so they must parse, and
  // `base` must be an object. A string value needs its own quotes: "\"x\"" sets a string. Passing
  // "null" writes a null member, while std::nullopt removes the member, and the reader treats
  // those two differently.
  auto v = *json::parse(base);
  auto& members = v.as_object();
  std::optional<json::Value> replacement;
  if (value) replacement = *json::parse(*value);
  bool found = false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key != key) continue;
    found = true;
    if (replacement) {
      it->value = *replacement;
    } else {
      members.erase(it);
    }
    // Stop at the first match; after an erase `it` no longer refers to a member and must not be
    // advanced.
    break;
  }
  // A new key goes last. Removing a key that isn't there changes nothing.
  if (!found && replacement) members.push_back({std::string(key), *replacement});
  return json::to_text(v);
}

// Gives "ok" or the reader's error message. Broken JSON gets its own wording, so a typo in a test
// input shows up as that and not as a rejection by the reader.
std::string read(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "test input does not parse";
  return outcome(bench_node_info_from_content(*v));
}

// For input known to be acceptable: neither the parse nor the read is checked before it is
// dereferenced.
BenchNodeInfo info_of(const std::string& text) { return *bench_node_info_from_content(*json::parse(text)); }

// Must match the GpuInfo built in the first test byte for byte, as it is pasted into the expected
// text there. The second test also uses it as a base for `with`.
const std::string kGpu =
    R"({"name":"GB10","count":1,"driver_version":"580.1","cuda_version":"13.0","sm_clock_mhz":{"state":"reading",)"
    R"("value":2405.0},"sm_clock_healthy_mhz":null,"temperature_c":{"state":"reading","value":41.5},)"
    R"("memory_total_bytes":{"state":"unsupported"},"memory_used_frac":{"state":"unsupported"},"memory_is_unified":true})";

TEST(BenchNodeInfo, WritesEveryMemberAndReadsItBack) {
  // With nothing optional, every member is still written, in order.
  BenchNodeInfo bare = benchtest::bare_node();
  EXPECT_EQ(written(bare), benchtest::bare_node_json());
  EXPECT_EQ(info_of(benchtest::bare_node_json()), bare);

  BenchNodeInfo full = bare;
  full.bench_enabled = true;
  // The bare node carries a reason, so it has to be cleared for the member to be written as null.
  full.disabled_reason.reset();
  // Values go in by position. The two `{}` are default Metrics, written as
  // {"state":"unsupported"}, whereas the std::nullopt becomes a plain null.
  full.gpu = GpuInfo{"GB10", 1, "580.1", "13.0", Metric::from(2405), std::nullopt, Metric::from(41.5), {}, {}, true};
  // The NaN is written as null, giving [40.5,null].
  full.thermal = HostThermal{{40.5, std::nan("")}, false, 3003.0, 131072000};
  full.alerts = {{fleet::node::AlertKind::DiskLow, fleet::node::Severity::Warning, "9 GiB free"}};
  full.hardware_class = "gb10";
  full.corvane_repo = RepoInfo{"/src/corvane", "origin", "", benchtest::sha(), 1700000000};
  full.corvane_home = "/home/u/.corvane";
  full.signer_fp = std::string(64, 'f');
  full.signer_pubkey_hex = std::string(64, 'e');
  full.recipes_synced = true;
  full.built_shas = {BuiltSha{benchtest::sha(), "digest", 1700000001, 123456789}};
  full.busy = true;
  full.busy_reason = "a serve lease is held; cor is running";
  // The times and sequence number are 5, 6 and 7 so that swapped members would change the text.
  // The outcome is left out and is written as null.
  full.running_job = msg::bench::JobSummary{benchtest::jid("jb-1"), *msg::bench::JobKey::parse("k"), benchtest::sha(),
                                            *msg::bench::GateId::parse("g"), msg::bench::JobState::Running, 5, 6, 7};
  full.queued = 2;
  full.disk_free_bytes = Metric::from(1e12);
  full.min_free_fraction = std::nan("");
  full.host_free_fraction = Metric::from(0.5);
  const std::string text = written(full);
  const std::string want =
      R"({"node":")" + msgtest::hex(0xab) +
      R"(","name":"box","agent_version":"0.4.0","peer_version_max":3,"bench_enabled":true,"disabled_reason":null,)"
      R"("gpu":)" + kGpu +
      R"(,"thermal":{"chassis_temps_c":[40.5,null],"throttle_thermal":false,"sm_clock_max_mhz":3003.0,)"
      R"("mem_total_kb":131072000},"alerts":[{"kind":"disk_low","severity":"warning","detail":"9 GiB free"}],)"
      R"("hardware_class":"gb10","corvane_repo":{"path":"/src/corvane","remote_name":"origin","remote_url":"",)"
      R"("head_sha":")" + kSha + R"(","fetched_at_s":1700000000},"corvane_home":"/home/u/.corvane","signer_fp":")" +
      std::string(64, 'f') + R"(","signer_pubkey_hex":")" + std::string(64, 'e') +
      R"(","recipes_synced":true,"built_shas":[{"sha":")" + kSha +
      R"(","binary_sha256":"digest","built_at_s":1700000001,"bytes":123456789}],"busy":true,)"
      R"("busy_reason":"a serve lease is held; cor is running","running_job":{"job":"jb-1","job_key":"k","sha":")" +
      kSha + R"(","gate":"g","state":"running","created_at_s":5,"updated_at_s":6,"seq_high":7,"outcome":null},)"
      R"("queued":2,"queue_depth":8,"disk_free_bytes":{"state":"reading","value":1000000000000.0},)"
      R"("min_free_disk_bytes":1024,"min_free_fraction":null,"host_free_fraction":{"state":"reading","value":0.5},)"
      R"("max_run_s":3600})";
  EXPECT_EQ(text, want);
  // What is not finite does not survive the trip: null reads back nowhere.
  EXPECT_EQ(read(text), "invalid type: null, expected f64");
  // Both NaNs have to go before the round trip: either one is refused as null when read, and NaN
  // never equals itself in the comparison below.
  full.min_free_fraction = 0.1;
  full.thermal->chassis_temps_c = {40.5};
  auto boxed = boxed_bench_node_info_from_content(*json::parse(written(full)));
  ASSERT_TRUE(boxed.ok()) << json::to_string(boxed.error());
  // The first `*` opens the result and the second the box, which is why success is asserted
  // beforehand.
  EXPECT_EQ(**boxed, full);

  std::string debug;
  bare.fmt(debug);
  // 171 is 0xab, the byte the node id is filled with; 44 characters cover the first three of them.
  EXPECT_EQ(debug.substr(0, 44), "BenchNodeInfo { node: NodeId([171, 171, 171,");
  EXPECT_NE(debug.find(R"(name: DisplayName("box"), agent_version: "0.4.0", peer_version_max: 3, bench_enabled: false, )"
                       R"(disabled_reason: Some("no bench.yaml"), gpu: None,)"),
            std::string::npos)
      << debug;
}

TEST(BenchNodeInfo, ReadingRules) {
  const std::string hex = msgtest::hex(0xab);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The right length, 40, but with capitals: a sha is refused for them, while a node id in
  // capitals is accepted.
  const std::string upper_sha = "\"0123456789ABCDEF0123456789abcdef01234567\"";
  // `head` is raw JSON, so callers add the quotes themselves and can also pass null.
  auto repo = [](const std::string& head) {
    return R"({"path":"p","remote_name":"origin","remote_url":"u","head_sha":)" + head + "}";
  };
  // Structs may also arrive as arrays in member order. The closing bracket is left off here and
  // below so that each case can end the array itself or add an element first.
  std::string gpu_array = R"(["GB10",1,"d","c",{"state":"unsupported"},null,{"state":"unsupported"},)"
                          R"({"state":"unsupported"},{"state":"unsupported"},false)";
  const std::string node_array = "[\"" + hex +
                                 R"(","n","v",3,false,null,null,null,[],null,null,null,null,null,false,[],false,null,)"
                                 R"(null,0,0,{"state":"unsupported"},0,0.5,{"state":"unsupported"},0)";
  struct Case {
    std::string text;
    std::string want;
  };
  // Several cases fix which error wins. A bad node value is reported ahead of missing members, and
  // with both `alerts` and `max_run_s` gone, `alerts` is named. Numbers are tried at their limits:
  // 4294967295 fits u32 and one more does not, while 18446744073709551616 is past u64 and is
  // reported as floating point. Unknown members are ignored, so `Busy` does not stand in for
  // `busy`.
  const std::vector<Case> cases = {
      {with("disabled_reason", std::nullopt), "ok"},
      {with("gpu", "null"), "ok"},
      {with("alerts", "null"), "invalid type: null, expected a sequence"},
      {with("built_shas", "null"), "invalid type: null, expected a sequence"},
      {with("alerts", std::nullopt), "missing field `alerts`"},
      {with("max_run_s", std::nullopt, with("alerts", std::nullopt)), "missing field `alerts`"},
      {with("node", "\"x\"", with("max_run_s", std::nullopt, with("alerts", std::nullopt))),
       "a node id is 64 hex characters, got 1"},
      {with("node", std::nullopt, with("max_run_s", std::nullopt)), "missing field `node`"},
      {with("node", "\"" + hex.substr(1) + "\""), "a node id is 64 hex characters, got 63"},
      {with("node", "\"" + upper + "\""), "ok"},
      {with("thermal", "{}"), "ok"},
      {with("thermal", "[]"), "ok"},
      {with("thermal", R"({"chassis_temps_c":null})"), "invalid type: null, expected a sequence"},
      {with("thermal", R"({"chassis_temps_c":[1,"x"]})"), "invalid type: string \"x\", expected f64"},
      {with("thermal", R"({"throttle_thermal":null})"), "ok"},
      {with("thermal", R"([[],null,null,null,1])"), "invalid length 5, expected 4 elements in sequence"},
      {with("built_shas", R"([{"sha":)" + upper_sha + R"(,"binary_sha256":"","built_at_s":0,"bytes":0}])"),
       "must be exactly 40 lowercase hex digits"},
      {with("built_shas", R"([{"sha":")" + kSha + R"(","binary_sha256":"","built_at_s":0}])"), "missing field `bytes`"},
      {with("corvane_repo", repo("\"" + kSha.substr(1) + "\"")), "must be exactly 40 lowercase hex digits"},
      {with("corvane_repo", repo("\"\"")), "must be exactly 40 lowercase hex digits"},
      {with("corvane_repo", repo("null")), "ok"},
      {with("corvane_repo", R"({"path":"p","remote_name":"origin","remote_url":"u"})"), "ok"},
      {with("corvane_repo", R"({"path":"p","remote_name":"origin"})"), "missing field `remote_url`"},
      {with("peer_version_max", "4294967295"), "ok"},
      {with("peer_version_max", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("peer_version_max", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("peer_version_max", "3.0"), "invalid type: floating point `3.0`, expected u32"},
      {with("queued", "2.0"), "invalid type: floating point `2.0`, expected u32"},
      {with("min_free_fraction", "1"), "ok"},
      {with("min_free_fraction", "null"), "invalid type: null, expected f64"},
      {with("min_free_disk_bytes", "18446744073709551615"), "ok"},
      {with("min_free_disk_bytes", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with("disk_free_bytes", "null"), "invalid type: null, expected internally tagged enum Metric"},
      {with("host_free_fraction", R"({"state":"guess"})"),
       "unknown variant `guess`, expected `reading` or `unsupported`"},
      {with("gpu", kGpu), "ok"},
      {with("gpu", with("sm_clock_healthy_mhz", std::nullopt, kGpu)), "ok"},
      {with("gpu", with("name", std::nullopt, kGpu)), "missing field `name`"},
      {with("gpu", with("temperature_c", "null", kGpu)), "invalid type: null, expected internally tagged enum Metric"},
      {with("gpu", gpu_array + "]"), "ok"},
      {with("gpu", R"(["GB10",1,"d","c",{"state":"unsupported"},null,{"state":"unsupported"},{"state":"unsupported"},)"
                   R"({"state":"unsupported"}])"),
       "invalid length 9, expected struct GpuInfo with 10 elements"},
      {with("alerts", R"([{"kind":"disk_low","severity":"loud","detail":""}])"),
       "unknown variant `loud`, expected one of `info`, `warning`, `critical`"},
      {with("running_job", R"({"job":"jb-1"})"), "missing field `job_key`"},
      {with("running_job", "null"), "ok"},
      {with("Busy", "true", with("busy", std::nullopt)), "missing field `busy`"},
      {with("newer_field", R"({"anything":[1,2]})"), "ok"},
      {node_array + "]", "ok"},
      {node_array + ",null]", "invalid length 27, expected 26 elements in sequence"},
      {"\"box\"", "invalid type: string \"box\", expected struct BenchNodeInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;

  // A repeated key is refused even when both values agree.
  std::string twice = benchtest::bare_node_json();
  // Inserted just before the closing brace, which must be the last character of the text.
  twice.insert(twice.size() - 1, R"(,"busy":false)");
  EXPECT_EQ(read(twice), "duplicate field `busy`");

  // Accepted input may still be changed on reading: capitals in the id give the same node, a blank
  // name becomes "unnamed", and 100 letters are cut to 63.
  EXPECT_EQ(info_of(with("node", "\"" + upper + "\"")).node, msgtest::node(0xab));
  EXPECT_EQ(info_of(with("name", "\"   \"")).name.str(), "unnamed");
  EXPECT_EQ(info_of(with("name", "\"" + std::string(100, 'n') + "\"")).name.str(), std::string(63, 'n'));
  EXPECT_EQ(info_of(with("min_free_fraction", "1")).min_free_fraction, 1.0);
  // An empty object still counts as present, with every member at its default, unlike null.
  auto bare = info_of(with("thermal", "{}"));
  EXPECT_EQ(bare.thermal, HostThermal{});
}

}  // namespace
