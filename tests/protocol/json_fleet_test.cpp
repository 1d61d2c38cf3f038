/*
 * Pins the JSON form of the fleet types: metrics, vitals, alerts, addresses, vouched peers and
 * node rows. Most tests write a value and compare the exact text, read variations that must be
 * accepted, then walk a table of inputs with the error expected for each, where "ok" stands for
 * success. Reading goes through json::parse and from_value, so the messages carry no line or
 * column. The metric texts and the node id are shared constants, and the larger documents are
 * built from them by concatenation.
 */
#include "protocol/json/fleet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/fleet/vouch.hpp"
#include "protocol/json/codec.hpp"
#include "json_support.hpp"

namespace {

using fleet::LinkClass;
using fleet::NodeAddress;
using fleet::node::AlertKind;
using fleet::node::Metric;
using fleet::node::NodeAlert;
using fleet::node::NodeDescriptor;
using fleet::node::NodeVitals;
using fleet::node::Severity;
using fleet::vouch::VouchedPeer;

// 64 hex digits, the length a node id must have. It includes the letters a to f, so changing its
// case gives a different text for the same id.
const std::string kFleetHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

using jsontest::value_err;

// Reads a T that is expected to succeed. The text must be well-formed JSON, because the parse
// result is dereferenced straight away. The check is EXPECT_TRUE since GoogleTest's fatal
// assertions can't be used in a function that returns a value; a failure is recorded with the text
// and the error.
template <class T>
T read(std::string_view text) {
  auto r = json::from_value<T>(*json::parse(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r ? "" : json::to_string(r.error()));
  return std::move(r).value();
}

const std::string kMetricR = R"({"state":"reading","value":0.5})";
const std::string kMetricU = R"({"state":"unsupported"})";

// Builds the members in the order to_json writes them, so the result serves both as input and as
// expected output. The parameter is raw JSON, which lets a caller pass "null" as well as a number.
std::string vitals_text(std::string healthy = "1500") {
  return R"({"accelerator_util":)" + kMetricR + R"(,"sm_clock_mhz":)" + kMetricU +
         R"(,"sm_clock_healthy_mhz":)" + healthy + R"(,"temperature_c":)" + kMetricR + R"(,"power_w":)" + kMetricU +
         R"(,"memory_used_frac":)" + kMetricR + R"(,"memory_total_bytes":)" + kMetricU +
         R"(,"disk_free_bytes":)" + kMetricR + R"(,"docker_ok":true,"agent_uptime_s":42})";
}

TEST(FleetJson, Metrics) {
  EXPECT_EQ(json::to_json(Metric{Metric::Reading{0.5}}), kMetricR);
  EXPECT_EQ(json::to_json(Metric{Metric::Unsupported{}}), kMetricU);
  // Creating the Reading directly goes round Metric::from, which turns infinities and NaN into
  // Unsupported. This shows what the writer does with such a value, and the first case in the
  // table below shows that its output can't be read back.
  EXPECT_EQ(json::to_json(Metric{Metric::Reading{std::numeric_limits<double>::infinity()}}),
            R"({"state":"reading","value":null})");
  // Members may come in any order, and an integer is accepted for the f64, but it is written back
  // as 37.0 so the number stays visibly floating point.
  EXPECT_EQ(json::to_json(read<Metric>(R"({"value":37,"state":"reading"})")), R"({"state":"reading","value":37.0})");
  // Unsupported has no fields, so a leftover `value` is ignored here as an unknown member. The
  // next line selects the same variant by its index, 1.
  EXPECT_FALSE(read<Metric>(R"({"state":"unsupported","value":3})").supported());
  EXPECT_FALSE(read<Metric>(R"({"state":1})").supported());
  EXPECT_TRUE(read<Metric>(R"(["reading", 2])").supported());
  // A non-finite measurement is not a reading: it would be written as null and refused.
  EXPECT_FALSE(Metric::from(std::nan("")).supported());
  EXPECT_FALSE(Metric::from(-std::numeric_limits<double>::infinity()).supported());
  EXPECT_TRUE(Metric::from(3.0).supported());

  struct Case {
    std::string text;
    std::string error;
  };
  // In the array form the tag is taken off before counting, so `["reading"]` has length 0 and
  // `["reading",1,2]` has length 2. An integer tag must be below the number of variants, which is
  // why 2 is refused as a bad value and not as a bad type.
  const std::vector<Case> cases = {
      {R"({"state":"reading","value":null})", "invalid type: null, expected f64"},
      {R"({"state":"reading"})", "missing field `value`"},
      {R"({"value":1})", "missing field `state`"},
      {R"({"state":"Reading","value":1})", "unknown variant `Reading`, expected `reading` or `unsupported`"},
      {R"({"state":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"state":"reading","value":1,"value":2})", "duplicate field `value`"},
      {R"(["reading"])", "invalid length 0, expected struct variant Metric::Reading with 1 element"},
      {R"(["reading",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["unsupported",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<Metric>(c.text), c.error) << c.text;
}

TEST(FleetJson, Vitals) {
  NodeVitals v = read<NodeVitals>(vitals_text());
  EXPECT_EQ(v.sm_clock_healthy_mhz, 1500u);
  EXPECT_EQ(json::to_json(v), vitals_text());
  NodeVitals none = read<NodeVitals>(vitals_text("null"));
  EXPECT_FALSE(none.sm_clock_healthy_mhz);
  EXPECT_EQ(json::to_json(none), vitals_text("null"));

  struct Case {
    std::string text;
    std::string error;
  };
  std::string t = vitals_text();
  // Returns a copy of the valid text with the first occurrence of `from` replaced, so a case
  // differs from good input in one place. `from` must occur in the text: otherwise find gives npos
  // and replace throws std::out_of_range.
  auto swap = [&](std::string from, std::string to) {
    std::string s = t;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // An integer outside u32, such as 4294967296 (2^32) or -1, is an invalid value, whereas 1500.5
  // is an invalid type. With `docker_ok` and `agent_uptime_s` both removed, the one declared first
  // is named. The optional clock may be left out of an object, but an array needs all 10 elements,
  // with null holding the third place.
  const std::vector<Case> cases = {
      {swap("1500", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {swap("1500", "-1"), "invalid value: integer `-1`, expected u32"},
      {swap("1500", "1500.5"), "invalid type: floating point `1500.5`, expected u32"},
      {swap(R"("temperature_c":)" + kMetricR, R"("temperature_c":null)"),
       "invalid type: null, expected internally tagged enum Metric"},
      {swap(R"("temperature_c":)" + kMetricR, R"("temperature_c":5)"),
       "invalid type: integer `5`, expected internally tagged enum Metric"},
      {swap(R"(,"docker_ok":true,"agent_uptime_s":42)", ""), "missing field `docker_ok`"},
      {swap(R"("docker_ok":true)", R"("docker_ok":1)"), "invalid type: integer `1`, expected a boolean"},
      {swap(R"("power_w":)", R"("power_w":)" + kMetricU + R"(,"power_w":)"), "duplicate field `power_w`"},
      {swap(R"("docker_ok")", R"("extra":[{}],"docker_ok")"), "ok"},
      {swap(R"(,"sm_clock_healthy_mhz":1500)", ""), "ok"},
      {"[" + kMetricR + "," + kMetricU + ",null," + kMetricR + "," + kMetricU + "," + kMetricR + "," + kMetricU + "," +
           kMetricR + ",true,1]",
       "ok"},
      {"[" + kMetricR + "," + kMetricU + ",null," + kMetricR + "," + kMetricU + "," + kMetricR + "," + kMetricU + "," +
           kMetricR + ",true]",
       "invalid length 9, expected struct NodeVitals with 10 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<NodeVitals>(c.text), c.error) << c.text;
}

TEST(FleetJson, Alerts) {
  NodeAlert a{AlertKind::DiskLow, Severity::Warning, ""};
  EXPECT_EQ(json::to_json(a), R"({"kind":"disk_low","severity":"warning","detail":""})");
  EXPECT_EQ(read<NodeAlert>(json::to_json(a)), a);
  // A variant without data may also be written as an object with one key whose value is null. Both
  // this and the array form on the next line are accepted on input, though to_json writes the
  // plain string.
  EXPECT_EQ(read<NodeAlert>(R"({"kind":{"peer_lost":null},"severity":"info","detail":"d"})").kind, AlertKind::PeerLost);
  EXPECT_EQ(read<NodeAlert>(R"(["restart_loop","critical","d"])").kind, AlertKind::RestartLoop);
  EXPECT_EQ(json::debug_string(a), R"(NodeAlert { kind: DiskLow, severity: Warning, detail: "" })");
  struct Case {
    std::string text;
    std::string error;
  };
  // The one-key object form has its own limits: zero keys and two keys give the same error, and a
  // value of 1 fails because a unit is expected. Names must match the snake_case spelling exactly,
  // so the C++ name `DiskLow` is refused.
  const std::vector<Case> cases = {
      {R"({"kind":"DiskLow","severity":"info","detail":""})",
       "unknown variant `DiskLow`, expected one of `sm_clock_clamped`, `thermal_throttle`, `memory_pressure`, "
       "`disk_low`, `docker_unreachable`, `peer_lost`, `restart_loop`"},
      {R"({"kind":"disk_low","severity":"error","detail":""})",
       "unknown variant `error`, expected one of `info`, `warning`, `critical`"},
      {R"({"kind":{"peer_lost":1},"severity":"info","detail":""})", "invalid type: integer `1`, expected unit"},
      {R"({"kind":{},"severity":"info","detail":""})", "invalid value: map, expected map with a single key"},
      {R"({"kind":{"disk_low":null,"peer_lost":null},"severity":"info","detail":""})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":null,"severity":"info","detail":""})", "invalid type: null, expected string or map"},
      {R"({"kind":"disk_low"})", "missing field `severity`"},
      {R"({"kind":"disk_low","severity":"info","detail":"","detail":""})", "duplicate field `detail`"},
      {R"(["disk_low","info"])", "invalid length 2, expected struct NodeAlert with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<NodeAlert>(c.text), c.error) << c.text;
}

TEST(FleetJson, Addresses) {
  // `prefix_len` and `speed_mbps` are both missing here and end up differently: the first becomes
  // 0, the second stays empty and is written as null. The unknown `x` is skipped.
  NodeAddress a = read<NodeAddress>(R"({"iface":"ib0","addr":"10.0.0.1","class":"infini_band","rdma":true,"x":1})");
  EXPECT_EQ(a.prefix_len, 0);
  EXPECT_FALSE(a.speed_mbps);
  EXPECT_EQ(a.class_, LinkClass::InfiniBand);
  EXPECT_EQ(json::to_json(a),
            R"({"iface":"ib0","addr":"10.0.0.1","prefix_len":0,"class":"infini_band","speed_mbps":null,"rdma":true})");
  // An empty object passes for the unit of `roce`, just as null does for an alert kind, and
  // 4294967295 is the largest u32 the speed can hold.
  EXPECT_EQ(read<NodeAddress>(R"(["e","a",24,{"roce":{}},4294967295,false])").speed_mbps, 4294967295u);
  EXPECT_EQ(json::debug_string(a),
            R"(NodeAddress { iface: "ib0", addr: "10.0.0.1", prefix_len: 0, class: InfiniBand, speed_mbps: None, rdma: true })");
  // Ends just after the `prefix_len` key, so a case adds only the value and the closing brace.
  std::string base = R"({"iface":"e","addr":"a","class":"roce","rdma":false,"prefix_len":)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Leaving `prefix_len` out is allowed, but an explicit null is not. The same default shows in
  // `["e","a"]`: the missing third element is passed over, and the error comes from `class` at
  // index 3, hence "invalid length 3" for two elements. A surplus element is counted too, giving
  // length 7.
  const std::vector<Case> cases = {
      {base + "256}", "invalid value: integer `256`, expected u8"},
      {base + "-1}", "invalid value: integer `-1`, expected u8"},
      {base + "24.5}", "invalid type: floating point `24.5`, expected u8"},
      {base + "null}", "invalid type: null, expected u8"},
      {R"({"iface":"e","addr":"a","class":"roce","rdma":false,"speed_mbps":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"iface":"e","addr":"a","class":"InfiniBand","rdma":false})",
       "unknown variant `InfiniBand`, expected one of `roce`, `infini_band`, `ethernet`, `wireless`, `virtual`, "
       "`loopback`, `unverified`"},
      {R"({"iface":"e","addr":"a","class":{"roce":1},"rdma":false})", "invalid type: integer `1`, expected unit"},
      {R"({"addr":"a","class":"roce"})", "missing field `iface`"},
      {R"(["e","a"])", "invalid length 3, expected struct NodeAddress with 6 elements"},
      {R"(["e","a",1,"roce",null])", "invalid length 5, expected struct NodeAddress with 6 elements"},
      {R"(["e","a",1,"roce",null,true,1])", "invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<NodeAddress>(c.text), c.error) << c.text;
}

TEST(FleetJson, VouchedPeers) {
  std::string upper = kFleetHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string text = R"({"node":")" + upper + R"(","name":"\u0007","can_launch":true,"accelerator":"H100","os":"Linux",)"
                     R"("addresses":[],"link":"unverified","reachable":false})";
  // Reading normalises the peer. The upper-case id comes back in lower case, and a name holding
  // just a control character becomes "unnamed". The two absent vitals members are written as null,
  // so the output is longer than the input yet reads back as an equal peer.
  VouchedPeer p = read<VouchedPeer>(text);
  EXPECT_EQ(p.name.str(), "unnamed");
  EXPECT_EQ(json::to_json(p), R"({"node":")" + kFleetHex + R"(","name":"unnamed","can_launch":true,"accelerator":"H100",)"
                                  R"("os":"Linux","addresses":[],"link":"unverified","reachable":false,"vitals":null,)"
                                  R"("vitals_age_s":null})");
  EXPECT_EQ(read<VouchedPeer>(json::to_json(p)), p);
  // A display name is cut to 63 characters on reading; a long one is not an error.
  EXPECT_EQ(read<VouchedPeer>(R"({"node":")" + kFleetHex + R"(","name":")" + std::string(100, 'x') +
                              R"(","can_launch":true,"accelerator":"","os":"","addresses":[],"link":"roce","reachable":true})")
                .name.str(),
            std::string(63, 'x'));
  // The first 27 characters end right after `NodeId(`. The checks look at pieces of the string so
  // that they don't depend on how the id itself is printed.
  std::string d = json::debug_string(p);
  EXPECT_EQ(d.substr(0, 27), "VouchedPeer { node: NodeId(");
  EXPECT_NE(d.find(R"(name: DisplayName("unnamed"), can_launch: true)"), std::string::npos) << d;
  EXPECT_NE(d.find("link: Unverified, reachable: false, vitals: None, vitals_age_s: None }"), std::string::npos) << d;

  struct Case {
    std::string text;
    std::string error;
  };
  // A bad id is reported as soon as its member is read, so "abc" wins over the missing
  // `can_launch`. In array form even the last optional element must be present: nine elements fail
  // although `vitals_age_s` could be left out of an object.
  const std::vector<Case> cases = {
      {R"({"node":"abc","name":"n"})", "a node id is 64 hex characters, got 3"},
      {R"({"node":")" + kFleetHex + R"(","can_launch":true})", "missing field `name`"},
      {R"({"node":")" + kFleetHex + R"(","node":")" + kFleetHex + R"("})", "duplicate field `node`"},
      {R"({"node":")" + kFleetHex + R"(","name":"n","can_launch":true,"accelerator":"","os":"","addresses":[],"link":"Unverified","reachable":true})",
       "unknown variant `Unverified`, expected one of `roce`, `infini_band`, `ethernet`, `wireless`, `virtual`, "
       "`loopback`, `unverified`"},
      {R"([")" + kFleetHex + R"(","n",true,"","",[],"roce",true,null,null])", "ok"},
      {R"([")" + kFleetHex + R"(","n",true,"","",[],"roce",true,null])",
       "invalid length 9, expected struct VouchedPeer with 10 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<VouchedPeer>(c.text), c.error) << c.text;
  EXPECT_EQ(value_err<std::optional<fleet::NodeId>>("null"), "ok");
  EXPECT_EQ(value_err<std::optional<fleet::NodeId>>("7"), "invalid type: integer `7`, expected a string");
}

TEST(FleetJson, NodeRowsWriteEveryMember) {
  // The initialisers go by position, so a member added to or moved within NodeDescriptor must be
  // matched here. The name shows two treatments: the quotes are kept and escaped, while the
  // control character \x01 is dropped.
  NodeDescriptor row{*fleet::NodeId::parse(kFleetHex),
                     fleet::DisplayName("say \"hi\"\x01"),
                     true,
                     fleet::node::PairingState::Paired,
                     {},
                     {true, ""},
                     "0.1.1",
                     "",
                     "macOS",
                     std::nullopt,
                     {},
                     std::nullopt,
                     std::nullopt,
                     std::nullopt};
  EXPECT_EQ(json::to_json(std::vector<NodeDescriptor>{row}),
            R"([{"id":")" + kFleetHex + R"(","name":"say \"hi\"","is_local":true,"pairing":"paired","addresses":[],)"
            R"("launchability":{"can_launch":true,"reason":""},"agent_version":"0.1.1","accelerator":"","os":"macOS",)"
            R"("vitals":null,"alerts":[],"running":null,"vouched_by":null,"reached_via":null}])");
  // The states are joined without a separator; the quotes around the JSON strings keep them apart.
  // The list is written by hand, so a new state needs adding here and below.
  std::string states;
  for (auto s : {fleet::node::PairingState::Discovered, fleet::node::PairingState::Pairing,
                 fleet::node::PairingState::Paired, fleet::node::PairingState::Unreachable,
                 fleet::node::PairingState::Vouched})
    states += json::to_json(s);
  EXPECT_EQ(states, R"("discovered""pairing""paired""unreachable""vouched")");
}

}  // namespace
