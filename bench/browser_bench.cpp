// The browser channel's own cost, all in one run on loopback: the round trip of a greeted
// `list_nodes` against a bare Beast WebSocket echo of a message of the same size (goal: at
// most twice the echo), then `list_recipes` over the built-in recipes, and the parts of the
// latter without the network: building the inventory and writing the reply.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>

#include "agent/browser/session/inventory.hpp"
#include "bench/page.hpp"
#include "protocol/json/codec.hpp"

namespace {

using namespace benchpage;

// The agent's channel and an echo server beside it, on one runtime.
struct Servers {
  runtime::Runtime rt{2};
  std::uint16_t agent_port = 0;
  std::uint16_t echo_port = 0;
  std::shared_ptr<runtime::Signal> stop = std::make_shared<runtime::Signal>(rt.executor());
  std::unique_ptr<Echo> echo;

  Servers() {
    auto listener = server::bind(rt.executor(), 0);
    agent_port = listener->local_endpoint().port();
    auto state = std::make_shared<server::ServerState>(server::ServerState{
        .registries = std::make_shared<const registry::RegistrySet>(),
        .token = kToken,
        .events = runtime::Broadcast<server::ServerMsg>::make(256),
        .port = agent_port,
        .blocking = rt.blocking(),
    });
    runtime::spawn(rt.executor(), "agent", serve(std::move(*listener), state, stop));
    echo = std::make_unique<Echo>(rt.executor());
    echo_port = echo->port;
  }
  ~Servers() {
    stop->notify();
    echo->stop();
    rt.shutdown();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

std::unique_ptr<Client> greeted() { return benchpage::greeted(servers().agent_port); }

void BM_BareEchoSameSize(benchmark::State& st) {
  Client c(servers().echo_port);
  const std::string same(kListNodes.size(), 'x');
  for (auto _ : st) benchmark::DoNotOptimize(c.round_trip(same));
}
BENCHMARK(BM_BareEchoSameSize)->UseRealTime();

void BM_GreetedListNodes(benchmark::State& st) {
  auto c = greeted();
  for (auto _ : st) benchmark::DoNotOptimize(c->round_trip(kListNodes));
}
BENCHMARK(BM_GreetedListNodes)->UseRealTime();

void BM_GreetedListRecipesBuiltin(benchmark::State& st) {
  auto c = greeted();
  std::size_t bytes = 0;
  for (auto _ : st) bytes = c->round_trip(R"({"type":"list_recipes","id":1})");
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GreetedListRecipesBuiltin)->UseRealTime();

// Where list_recipes spends its time: listing, then parsing and checking each recipe...
void BM_InventoryBuiltin(benchmark::State& st) {
  registry::RegistrySet set;
  for (auto _ : st) benchmark::DoNotOptimize(session::recipe_infos(set, set.list()));
}
BENCHMARK(BM_InventoryBuiltin);

void BM_ListingBuiltin(benchmark::State& st) {
  registry::RegistrySet set;
  for (auto _ : st) benchmark::DoNotOptimize(set.list());
}
BENCHMARK(BM_ListingBuiltin);

// ...and writing the reply.
void BM_WriteRecipesReply(benchmark::State& st) {
  registry::RegistrySet set;
  using M = msg::server::ServerMsg;
  M reply{M::Recipes{1, session::recipe_infos(set, set.list()), std::nullopt, std::nullopt}};
  for (auto _ : st) {
    std::string out;
    out.reserve(128);
    reply.serialize(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteRecipesReply);

}  // namespace
