// Reading JSON, in one run: one realistic corpus (a thousand browser messages, a large node
// list, a stream of peer frames) read by the codec into the real message types; by
// nlohmann-json, parsing and then converting into the same types with the same checks
// (types, required fields, integer ranges, identifiers); and, for scale, RapidJSON and
// simdjson parsing the same bytes into their own trees, with no conversion at all.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocol/fleet/node.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/fleet.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/peer/wire.hpp"

namespace {

using fleet::node::NodeDescriptor;
using msg::ClientMsg;
using peer::wire::PeerFrame;

// Multiplies modulo 2^64 and pads to the 64 hex digits a node id is written with, so the first 48
// digits are zeros: i = 0 gives 48 zeros, then 9e3779b97f4a7c15. The multiplier is odd, so
// different i give different ids.
std::string node_hex(int i) { return fmt::format("{:064x}", 0x9e3779b97f4a7c15ull * static_cast<unsigned>(i + 1)); }

// One integer, one fraction, one string and one boolean, so that settings_of goes through each of
// its accepting branches. It is passed to fmt as an argument, not as a format, which is why its
// braces are single.
const char* kSettings = R"({"max_model_len":32768,"gpu_memory_utilization":0.9,"kv_cache_dtype":"fp8","enforce_eager":false})";

// The type follows i % 8, so the thousand messages of the corpus hold 125 of each type. Fields
// must stay in step with client_msg, which refuses a message that lacks a required one.
std::string browser_message(int i) {
  const int id = i + 1;
  switch (i % 8) {
    // The product is unsigned and wraps at 2^32 for larger ids; the token only has to be some
    // 32-digit text. This is the one browser message without an id.
    case 0: return fmt::format(R"({{"type":"hello","protocol_version":4,"token":"{:032x}"}})", 0xabcdefu * id);
    // A null `on` here and the missing `on` of `stop` below come out the same: opt turns both into
    // an empty optional.
    case 1: return fmt::format(R"({{"type":"list_recipes","id":{},"on":null}})", id);
    case 2: return fmt::format(R"({{"type":"preview","id":{},"recipe":"qwen3-30b-a3b","settings":{},"on":null}})", id, kSettings);
    case 3:
      return fmt::format(R"({{"type":"launch","id":{},"recipe":"llama-3.3-70b","settings":{},"on":"{}"}})", id, kSettings,
                         node_hex(i));
    case 4: return fmt::format(R"({{"type":"stop","id":{},"recipe":"qwen3-30b-a3b"}})", id);
    case 5: return fmt::format(R"({{"type":"list_nodes","id":{}}})", id);
    case 6:
      return fmt::format(R"({{"type":"launch_logs","id":{},"recipe":"gpt-oss-120b","lines":200,"on":"{}"}})", id,
                         node_hex(i));
    default: return fmt::format(R"({{"type":"status","id":{},"on":null}})", id);
  }
}

// The metrics cover both forms that metric() accepts: a reading with its value, and `unsupported`
// without one. Only the utilization and the uptime vary: i = 37 gives 0.37 and 86437.
std::string vitals_json(int i) {
  return fmt::format(
      R"({{"accelerator_util":{{"state":"reading","value":{}}},"sm_clock_mhz":{{"state":"reading","value":2405.0}},)"
      R"("sm_clock_healthy_mhz":2405,"temperature_c":{{"state":"reading","value":61.5}},"power_w":{{"state":"unsupported"}},)"
      R"("memory_used_frac":{{"state":"reading","value":0.8125}},"memory_total_bytes":{{"state":"reading","value":1.28e11}},)"
      R"("disk_free_bytes":{{"state":"reading","value":5.5e11}},"docker_ok":true,"agent_uptime_s":{}}})",
      (i % 100) / 100.0, 86400 + i);
}

std::string address_json(int i) {
  return fmt::format(
      R"([{{"iface":"eth0","addr":"10.0.{}.{}","prefix_len":24,"class":"ethernet","speed_mbps":25000,"rdma":false}},)"
      R"({{"iface":"ib0","addr":"fe80::{:x}","prefix_len":64,"class":"infini_band","speed_mbps":null,"rdma":true}}])",
      i % 250, i % 200, i + 1);
}

std::string node_row(int i) {
  return fmt::format(
      R"({{"id":"{}","name":"rack-{} \u00e9t\u00e9","is_local":{},"pairing":"paired","addresses":{},)"
      R"("launchability":{{"can_launch":true,"reason":""}},"agent_version":"0.1.1","accelerator":"GB10","os":"Linux",)"
      R"("vitals":{},"alerts":[{{"kind":"thermal_throttle","severity":"warning","detail":"line one\nline \"two\""}}],)"
      R"("running":"qwen3-30b-a3b","vouched_by":null,"reached_via":null}})",
      node_hex(i), i, i == 0 ? "true" : "false", address_json(i), vitals_json(i));
}

// The type follows i % 7: over a thousand frames the first six types come 143 times each and
// rank_liveness 142 times. frame() converts just the shapes written here, so a new shape needs a
// branch there too.
std::string peer_frame(int i) {
  switch (i % 7) {
    case 0: return fmt::format(R"({{"type":"vitals","vitals":{}}})", vitals_json(i));
    case 1:
      return fmt::format(
          R"({{"type":"hello","version":1,"name":"box-{}","can_launch":true,"accelerator":"GB10","os":"Linux",)"
          R"("addresses":{},"version_max":3,"vouched":null}})",
          i, address_json(i));
    case 2:
      return fmt::format(R"({{"type":"control","req":{{"type":"launch","recipe":"qwen3-30b-a3b","settings":{}}}}})", kSettings);
    case 3:
      // Returned as it stands, without fmt, so its braces are not doubled as in the other cases.
      return R"({"type":"control_reply","rep":{"type":"started","recipe":"qwen3-30b-a3b","container":"corvane-qwen3-30b-a3b","endpoint":"http://10.0.0.2:8000"}})";
    case 4: return fmt::format(R"({{"type":"prepared","epoch":"{:032x}","reply":{{"result":"refused","reason":"busy"}}}})", i);
    case 5: return fmt::format(R"({{"type":"committed","epoch":"{:032x}","container":"corvane-r{}"}})", i, i);
    default: return fmt::format(R"({{"type":"rank_liveness","container":"corvane-r{}","running":true}})", i);
  }
}

// The texts every benchmark reads. `bytes` is the sum of their lengths, each counted once, and so
// the amount read by one pass over the corpus.
struct Corpus {
  std::vector<std::string> browser;
  std::string nodes;
  std::vector<std::string> frames;
  std::size_t bytes = 0;
};

const Corpus& corpus() {
  // Built on the first call and shared afterwards. The benchmarks call corpus() before their timed
  // loop, so generating the texts is not measured.
  static const Corpus c = [] {
    Corpus c;
    for (int i = 0; i < 1000; ++i) c.browser.push_back(browser_message(i));
    // A character, not a one-character text: GCC 12's release build takes assigning the text
    // for an overlapping copy of impossible size.
    c.nodes += '[';
    for (int i = 0; i < 500; ++i) {
      // The comma goes before each row except the first, which keeps the list valid JSON with no
      // trailing comma.
      if (i) c.nodes += ',';
      c.nodes += node_row(i);
    }
    c.nodes += ']';
    for (int i = 0; i < 1000; ++i) c.frames.push_back(peer_frame(i));
    // Summed only once all the texts are complete; anything appended later would be missing from
    // the throughput.
    for (const auto& s : c.browser) c.bytes += s.size();
    for (const auto& s : c.frames) c.bytes += s.size();
    c.bytes += c.nodes.size();
    return c;
  }();
  return c;
}

// Call it after the loop, when the iteration count is final. It assumes that each iteration read
// the whole corpus exactly once; a benchmark reading only part of it would report too high a rate.
void count_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
}

// ---- the codec, into the real types -------------------------------------------------------

void BM_Codec_RealTypes(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // Each result is built and destroyed within the loop, so freeing the messages is timed along
    // with reading them, as it is on the nlohmann side.
    for (const auto& s : c.browser) {
      auto m = ClientMsg::deserialize(s);
      if (!m) state.SkipWithError("browser message refused");
      benchmark::DoNotOptimize(m);
    }
    auto nodes = json::from_text<std::vector<NodeDescriptor>>(c.nodes);
    if (!nodes) state.SkipWithError("node list refused");
    benchmark::DoNotOptimize(nodes);
    for (const auto& s : c.frames) {
      auto f = PeerFrame::deserialize(s);
      if (!f) state.SkipWithError("peer frame refused");
      benchmark::DoNotOptimize(f);
    }
  }
  count_bytes(state);
}

// ---- nlohmann-json: parse, then the same conversions and checks ----------------------------

using nj = nlohmann::json;

// Thrown by the helpers below for JSON that parses but does not fit the target type. It does not
// derive from nlohmann's exceptions, so the benchmark catches the two separately.
struct Bad {};

// Uses find because operator[] on a const object requires the key to exist. find also returns
// end() for a value that is no object, so callers such as metric() get Bad there without a check
// of their own. The reference points into `o` and lives only as long as it does.
const nj& at(const nj& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw Bad{};
  return *it;
}
// The type is tested first so that a mismatch gives Bad and not nlohmann's own type error. The
// result is a copy, independent of the parsed tree.
std::string str(const nj& v) {
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}
bool boolean(const nj& v) {
  if (!v.is_boolean()) throw Bad{};
  return v.get<bool>();
}
template <class I>
I uint(const nj& v) {
  // nlohmann marks only integers written without a minus sign as unsigned, so -1 and 24.0 are both
  // refused. The range is compared in 64 bits before narrowing: as a std::uint8_t, 24 passes and
  // 256 throws, where a bare cast would have made it 0.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<I>::max()) throw Bad{};
  return static_cast<I>(v.get<std::uint64_t>());
}
double num(const nj& v) {
  // Integers pass as well as fractions: 2405 and 2405.0 give the same double.
  if (!v.is_number()) throw Bad{};
  return v.get<double>();
}
template <class T, class F>
std::optional<T> opt(const nj& o, const char* key, F&& read) {
  // A missing key and a null both mean no value. Anything else goes to `read`, so a present value
  // of the wrong type still throws and is not taken for an absent one.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return read(*it);
}
fleet::NodeId node_id(const nj& v) {
  // str() checks that it is a string, then the type's own parse checks the identifier, so a
  // malformed id is refused here as Bad.
  auto r = fleet::NodeId::parse(str(v));
  if (!r) throw Bad{};
  return *r;
}
id::RecipeId recipe_id(const nj& v) {
  auto r = id::RecipeId::parse(str(v));
  if (!r) throw Bad{};
  return *r;
}
msg::Settings settings_of(const nj& v) {
  if (!v.is_object()) throw Bad{};
  msg::Settings out;
  for (const auto& [k, x] : v.items()) {
    settings::SettingValue s;
    // The order of the tests matters: integers are tried before numbers in general, so 32768 is
    // kept as an integer and 0.9 falls through to double.
    if (x.is_boolean()) {
      s.value = x.get<bool>();
    } else if (x.is_number_integer() && !(x.is_number_unsigned() && x.get<std::uint64_t>() > INT64_MAX)) {
      s.value = x.get<std::int64_t>();
    } else if (x.is_number()) {
      s.value = x.get<double>();
    } else if (x.is_string()) {
      s.value = x.get<std::string>();
    } else {
      // Null, arrays and nested objects end up here; a setting is a single scalar.
      throw Bad{};
    }
    out.insert_or_assign(k, std::move(s));
  }
  return out;
}

ClientMsg client_msg(const nj& o) {
  if (!o.is_object()) throw Bad{};
  const std::string type = str(at(o, "type"));
  // Both are lambdas so that they run only in the branches that use them. Reading the id up front
  // would refuse `hello`, which has none.
  auto on = [&] { return opt<fleet::NodeId>(o, "on", node_id); };
  auto id = [&] { return uint<std::uint32_t>(at(o, "id")); };
  if (type == "hello") return {ClientMsg::Hello{uint<std::uint32_t>(at(o, "protocol_version")), str(at(o, "token"))}};
  if (type == "list_recipes") return {ClientMsg::ListRecipes{id(), on()}};
  if (type == "preview") return {ClientMsg::Preview{id(), recipe_id(at(o, "recipe")), settings_of(at(o, "settings")), on()}};
  if (type == "launch") return {ClientMsg::Launch{id(), recipe_id(at(o, "recipe")), settings_of(at(o, "settings")), on()}};
  if (type == "stop") return {ClientMsg::Stop{id(), recipe_id(at(o, "recipe")), on()}};
  if (type == "list_nodes") return {ClientMsg::ListNodes{id()}};
  if (type == "launch_logs")
    return {ClientMsg::LaunchLogs{id(), recipe_id(at(o, "recipe")), uint<std::uint32_t>(at(o, "lines")), on()}};
  if (type == "status") return {ClientMsg::Status{id(), on()}};
  // A type that matches none of the branches is refused, not skipped.
  throw Bad{};
}

// Takes the table by reference to an array, so its length N is deduced and the loop covers exactly
// the entries given. The text must match a name exactly, case included; otherwise it throws.
template <class E, std::size_t N>
E enum_of(const nj& v, const std::pair<const char*, E> (&names)[N]) {
  const std::string s = str(v);
  for (const auto& [n, e] : names) {
    if (s == n) return e;
  }
  throw Bad{};
}

fleet::NodeAddress address(const nj& o) {
  using L = fleet::LinkClass;
  // Static, so the table is set up once and not for each address converted.
  static const std::pair<const char*, L> classes[] = {{"roce", L::Roce},         {"infini_band", L::InfiniBand},
                                                      {"ethernet", L::Ethernet}, {"wireless", L::Wireless},
                                                      {"virtual", L::Virtual},   {"loopback", L::Loopback},
                                                      {"unverified", L::Unverified}};
  if (!o.is_object()) throw Bad{};
  // The values are matched to the fields by position: their order has to follow the declaration of
  // NodeAddress.
  return {str(at(o, "iface")), str(at(o, "addr")), uint<std::uint8_t>(at(o, "prefix_len")), enum_of(at(o, "class"), classes),
          opt<std::uint32_t>(o, "speed_mbps", uint<std::uint32_t>), boolean(at(o, "rdma"))};
}
std::vector<fleet::NodeAddress> addresses(const nj& v) {
  if (!v.is_array()) throw Bad{};
  std::vector<fleet::NodeAddress> out;
  for (const auto& a : v) out.push_back(address(a));
  return out;
}

fleet::node::Metric metric(const nj& o) {
  // A value that is not an object fails in at(), which finds no `state` in it.
  const std::string state = str(at(o, "state"));
  if (state == "reading") return {fleet::node::Metric::Reading{num(at(o, "value"))}};
  if (state == "unsupported") return {fleet::node::Metric::Unsupported{}};
  throw Bad{};
}
fleet::node::NodeVitals vitals(const nj& o) {
  if (!o.is_object()) throw Bad{};
  // Positional again. Six of the seven metrics share one type, so swapping two of them would still
  // compile and give wrong vitals.
  return {metric(at(o, "accelerator_util")), metric(at(o, "sm_clock_mhz")),
          opt<std::uint32_t>(o, "sm_clock_healthy_mhz", uint<std::uint32_t>), metric(at(o, "temperature_c")),
          metric(at(o, "power_w")), metric(at(o, "memory_used_frac")), metric(at(o, "memory_total_bytes")),
          metric(at(o, "disk_free_bytes")), boolean(at(o, "docker_ok")), uint<std::uint64_t>(at(o, "agent_uptime_s"))};
}

NodeDescriptor node(const nj& o) {
  using P = fleet::node::PairingState;
  using K = fleet::node::AlertKind;
  using S = fleet::node::Severity;
  static const std::pair<const char*, P> states[] = {{"discovered", P::Discovered}, {"pairing", P::Pairing}, {"paired", P::Paired},
                                                     {"unreachable", P::Unreachable}, {"vouched", P::Vouched}};
  static const std::pair<const char*, K> kinds[] = {
      {"sm_clock_clamped", K::SmClockClamped}, {"thermal_throttle", K::ThermalThrottle}, {"memory_pressure", K::MemoryPressure},
      {"disk_low", K::DiskLow}, {"docker_unreachable", K::DockerUnreachable}, {"peer_lost", K::PeerLost},
      {"restart_loop", K::RestartLoop}};
  static const std::pair<const char*, S> severities[] = {{"info", S::Info}, {"warning", S::Warning}, {"critical", S::Critical}};
  if (!o.is_object()) throw Bad{};
  // The two empty braces hold the places of launchability and alerts, which are filled in below;
  // without them the later values would land in the wrong fields.
  NodeDescriptor d{node_id(at(o, "id")), fleet::DisplayName(str(at(o, "name"))), boolean(at(o, "is_local")),
                   enum_of(at(o, "pairing"), states), addresses(at(o, "addresses")), {}, str(at(o, "agent_version")),
                   str(at(o, "accelerator")), str(at(o, "os")), opt<fleet::node::NodeVitals>(o, "vitals", vitals), {},
                   opt<std::string>(o, "running", str), opt<fleet::NodeId>(o, "vouched_by", node_id),
                   opt<fleet::NodeId>(o, "reached_via", node_id)};
  const nj& l = at(o, "launchability");
  // `l` was not checked to be an object; at() throws if it is not.
  d.launchability = {boolean(at(l, "can_launch")), str(at(l, "reason"))};
  const nj& alerts = at(o, "alerts");
  if (!alerts.is_array()) throw Bad{};
  for (const auto& a : alerts)
    d.alerts.push_back({enum_of(at(a, "kind"), kinds), enum_of(at(a, "severity"), severities), str(at(a, "detail"))});
  return d;
}

PeerFrame frame(const nj& o) {
  using F = PeerFrame;
  using msg::control::ControlRep;
  using msg::control::ControlReq;
  if (!o.is_object()) throw Bad{};
  const std::string type = str(at(o, "type"));
  if (type == "vitals") return {F::Vitals{vitals(at(o, "vitals"))}};
  if (type == "hello") {
    std::optional<std::vector<fleet::vouch::VouchedPeer>> vouched;
    // A missing or null list leaves `vouched` empty; a list with content is refused rather than
    // dropped, so that no conversion work is left out unnoticed.
    if (auto it = o.find("vouched"); it != o.end() && !it->is_null()) throw Bad{};  // not in this corpus
    // `os` and `addresses` may be missing and then become empty. contains() has to come before
    // o["os"], since indexing a const object by an absent key is not allowed. A key that is
    // present but of the wrong type still throws.
    return {F::Hello{uint<std::uint32_t>(at(o, "version")), str(at(o, "name")), boolean(at(o, "can_launch")),
                     str(at(o, "accelerator")), o.contains("os") ? str(o["os"]) : "",
                     o.contains("addresses") ? addresses(o["addresses"]) : std::vector<fleet::NodeAddress>{},
                     opt<std::uint32_t>(o, "version_max", uint<std::uint32_t>), vouched}};
  }
  if (type == "control") {
    const nj& r = at(o, "req");
    // Launch is the only request peer_frame writes, so any other type is refused here.
    if (str(at(r, "type")) != "launch") throw Bad{};
    return {F::Control{{ControlReq::Launch{recipe_id(at(r, "recipe")), settings_of(at(r, "settings"))}}}};
  }
  if (type == "control_reply") {
    const nj& r = at(o, "rep");
    if (str(at(r, "type")) != "started") throw Bad{};
    return {F::ControlReply{
        {ControlRep::Started{recipe_id(at(r, "recipe")), str(at(r, "container")), opt<std::string>(r, "endpoint", str)}}}};
  }
  if (type == "prepared") {
    const nj& r = at(o, "reply");
    const std::string result = str(at(r, "result"));
    // `refused` replaces the default-constructed reply with one carrying the reason, `prepared`
    // leaves it as it is, and any other result throws.
    cluster::PrepareReply reply;
    if (result == "refused") {
      reply.v = cluster::PrepareReply::Refused{str(at(r, "reason"))};
    } else if (result != "prepared") {
      throw Bad{};
    }
    return {F::Prepared{str(at(o, "epoch")), reply}};
  }
  if (type == "committed") return {F::Committed{str(at(o, "epoch")), str(at(o, "container"))}};
  if (type == "rank_liveness") return {F::RankLiveness{str(at(o, "container")), boolean(at(o, "running"))}};
  throw Bad{};
}

void BM_Nlohmann_ParseAndConvert(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    try {
      for (const auto& s : c.browser) {
        // The parsed tree is a temporary that lasts until the end of this statement, long enough
        // for the references at() returns during the conversion. Building and freeing that tree is
        // part of the measured cost.
        auto m = client_msg(nj::parse(s));
        benchmark::DoNotOptimize(m);
      }
      // Kept in a named variable because the loop below reads its elements one at a time, and each
      // conversion refers into this tree.
      const nj list = nj::parse(c.nodes);
      if (!list.is_array()) throw Bad{};
      std::vector<NodeDescriptor> nodes;
      nodes.reserve(list.size());
      for (const auto& n : list) nodes.push_back(node(n));
      benchmark::DoNotOptimize(nodes);
      for (const auto& s : c.frames) {
        auto f = frame(nj::parse(s));
        benchmark::DoNotOptimize(f);
      }
    } catch (const Bad&) {
      state.SkipWithError("conversion refused the corpus");
    } catch (const nj::exception& e) {
      state.SkipWithError(e.what());
    }
  }
  count_bytes(state);
}

// ---- parsing alone, for scale -----------------------------------------------------------------

void BM_Codec_ParseOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // The same texts in the same order as in BM_Codec_RealTypes, stopping at the parser's own
    // result without building any message.
    for (const auto& s : c.browser) benchmark::DoNotOptimize(json::parse(s));
    benchmark::DoNotOptimize(json::parse(c.nodes));
    for (const auto& s : c.frames) benchmark::DoNotOptimize(json::parse(s));
  }
  count_bytes(state);
}

void BM_RapidJSON_ParseOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  auto one = [&](const std::string& s) {
    // A new document for each text, so allocating and freeing its tree is timed every time. The
    // simdjson run differs here: it keeps one parser throughout.
    rapidjson::Document d;
    // Passes the length along, so the parser need not look for a terminating zero.
    d.Parse(s.data(), s.size());
    if (d.HasParseError()) state.SkipWithError("RapidJSON refused the corpus");
    benchmark::DoNotOptimize(d);
  };
  for (auto _ : state) {
    for (const auto& s : c.browser) one(s);
    one(c.nodes);
    for (const auto& s : c.frames) one(s);
  }
  count_bytes(state);
}

void BM_Simdjson_ParseOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  // simdjson reads past the end of its input: it is given padded copies, made once.
  std::vector<simdjson::padded_string> padded;
  // Filled before the loop, so the copying is not timed. The corpus gives 2001 entries: 1000
  // messages, the node list and 1000 frames.
  for (const auto& s : c.browser) padded.emplace_back(s);
  padded.emplace_back(c.nodes);
  for (const auto& s : c.frames) padded.emplace_back(s);
  // One parser for all texts, so its buffers are reused. Each parse invalidates the document
  // before it, so no `doc` may be kept beyond its own turn of the loop.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : padded) {
      auto doc = parser.parse(p);
      if (doc.error()) state.SkipWithError("simdjson refused the corpus");
      benchmark::DoNotOptimize(doc);
    }
  }
  // Counts the lengths of the original texts, without the padding, so the rate compares with those
  // of the other parsers.
  count_bytes(state);
}

// One iteration is a pass over the whole corpus, not one message, so times are shown in
// milliseconds.
BENCHMARK(BM_Codec_RealTypes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_ParseAndConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Codec_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSON_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simdjson_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
