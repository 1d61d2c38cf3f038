// The browser channel's own cost, all in one run on loopback, each side by side with a bare
// Beast WebSocket echo on a one-thread runtime of its own, the two taking turns: the round
// trip of a greeted `list_nodes` against the echo of a message of the same size, and a page
// connecting, greeting and leaving against one connecting, echoing the same bytes and leaving
// (goal for each: latency and CPU at most twice the echo's). Then `list_recipes` over the
// built-in recipes, and the parts of the latter without the network: building the inventory
// and writing the reply.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "agent/browser/session/inventory.hpp"
#include "bench/page.hpp"
#include "protocol/json/codec.hpp"

namespace {

using namespace benchpage;

// The agent's channel on a runtime of its own, and the echo on another.
struct Servers {
  runtime::Runtime rt{2};
  std::uint16_t agent_port = 0;
  std::shared_ptr<runtime::Signal> stop = std::make_shared<runtime::Signal>(rt.executor());
  Echo echo;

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
  }
  ~Servers() {
    stop->notify();
    rt.shutdown();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

std::unique_ptr<Client> greeted() { return benchpage::greeted(servers().agent_port); }

void BM_GreetedListNodesAgainstEcho(benchmark::State& st) {
  auto c = greeted();
  Client e(servers().echo.port);
  const std::string same(kListNodes.size(), 'x');
  for (auto _ : st) {
    auto sides = alternate(
        3000, servers().echo, [&] { benchmark::DoNotOptimize(c->round_trip(kListNodes)); },
        [&] { benchmark::DoNotOptimize(e.round_trip(same)); });
    report(st, sides);
  }
}
BENCHMARK(BM_GreetedListNodesAgainstEcho)->UseRealTime()->Iterations(1);

// A page's visit: connect, the welcome, the hello answered with ready, close. The echo's
// visit carries the same replies: it echoes a message of the welcome's size and one of the
// ready's (so those bytes travel both ways there, one way here). Paced at 20 visits a second
// on each side, as pages come, so that each visit finds the servers' threads asleep rather
// than still spinning from the last one.
void BM_PageVisitAgainstEcho(benchmark::State& st) {
  const std::uint16_t echo_port = servers().echo.port;
  const std::string hello = R"({"type":"hello","protocol_version":4,"token":")" + kToken + "\"}";
  std::string welcome, ready;
  {
    Client probe(servers().agent_port);
    welcome = probe.recv();
    probe.send(hello);
    ready = probe.recv();
  }
  const std::string welcome_sized(welcome.size(), 'x'), ready_sized(ready.size(), 'x');
  st.counters["reply_bytes"] = static_cast<double>(welcome.size() + ready.size());
  auto leave = [](Client& c) {
    boost::system::error_code ec;
    c.ws.close(websocket::close_code::normal, ec);
  };
  for (auto _ : st) {
    auto sides = alternate(
        600, servers().echo,
        [&] {
          auto c = benchpage::greeted(servers().agent_port);
          leave(*c);
        },
        [&] {
          Client c(echo_port);
          c.round_trip(welcome_sized);
          c.round_trip(ready_sized);
          leave(c);
        },
        std::chrono::milliseconds(25));
    report(st, sides);
  }
}
BENCHMARK(BM_PageVisitAgainstEcho)->UseRealTime()->Iterations(1);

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
