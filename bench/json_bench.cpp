// Reading JSON: the codec's tree reader and its typed reader against nlohmann-json's
// parse, on the same corpus of representative messages from a few KiB to 1 MiB.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocol/json/codec.hpp"
#include "protocol/json/reader.hpp"

namespace {

// A node row much as the fleet listing carries it.
std::string node_row(int i) {
  return fmt::format(
      R"({{"id":"{:064x}","name":"rack-{} \u00e9t\u00e9","is_local":{},"pairing":"paired",)"
      R"("addresses":[{{"iface":"eth0","addr":"10.0.{}.{}","prefix_len":24,"class":"ethernet","speed_mbps":25000,"rdma":false}},)"
      R"({{"iface":"ib0","addr":"fe80::{:x}","prefix_len":64,"class":"infiniband","speed_mbps":null,"rdma":true}}],)"
      R"("vitals":{{"accelerator_util":{{"state":"reading","value":{}}},"sm_clock_mhz":{{"state":"unsupported"}},)"
      R"("temperature_c":{{"state":"reading","value":61.5}},"memory_used_frac":{{"state":"reading","value":0.8125}},)"
      R"("docker_ok":true,"agent_uptime_s":{}}},"alerts":[],"running":"corvane-qwen3-{}",)"
      R"("detail":"line one\nline \"two\"\tend"}})",
      i * 7919, i, i % 2 == 0 ? "true" : "false", i % 250, i % 200, i, (i % 100) / 100.0, 86400 + i, i);
}

std::string corpus(std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += node_row(i);
  }
  out += ']';
  return out;
}

const std::string& corpus_of(std::size_t bytes) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(bytes);
  if (it == cache.end()) it = cache.emplace(bytes, corpus(bytes)).first;
  return it->second;
}

void BM_CodecParse(benchmark::State& state) {
  const std::string& text = corpus_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = corpus_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_CodecParse)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_NlohmannParse)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// A browser message read straight into its type, as the session does for every frame.
struct Launch {
  std::uint64_t id = 0;
  std::string recipe;
  std::map<std::string, std::string> settings;
  std::optional<std::string> on;
};
struct ClientMsg {
  struct Hello {
    std::uint32_t protocol_version = 0;
    std::string token;
  };
  std::variant<Hello, Launch> v;
};
auto describe(json::Tag<ClientMsg>) {
  return json::tagged("ClientMsg", "type", &ClientMsg::v,
                      json::variant<ClientMsg::Hello>("hello", "Hello",
                                                      json::field("protocol_version", &ClientMsg::Hello::protocol_version),
                                                      json::field("token", &ClientMsg::Hello::token)),
                      json::variant<Launch>("launch", "Launch", json::field("id", &Launch::id),
                                            json::field("recipe", &Launch::recipe),
                                            json::field("settings", &Launch::settings), json::field("on", &Launch::on)));
}

const std::string kLaunch =
    R"({"type":"launch","id":42,"recipe":"qwen3-30b-a3b","settings":{"max_model_len":"32768",)"
    R"("gpu_memory_utilization":"0.9","tensor_parallel_size":"2"},"on":null})";

void BM_CodecTypedMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto m = json::from_text<ClientMsg>(kLaunch);
    if (!m) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLaunch.size()));
}

void BM_NlohmannMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(kLaunch);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLaunch.size()));
}

BENCHMARK(BM_CodecTypedMessage);
BENCHMARK(BM_NlohmannMessage);

}  // namespace
