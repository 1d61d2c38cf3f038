// This node's state as a page sees it, against fake `nvidia-smi` and `docker` that take as long
// as real ones: a greeted `list_nodes` round trip alternating with a bare Beast echo of the
// same size on a one-thread runtime of its own (goal: median and CPU per request at most 2x,
// p99 at most 5x), and the `welcome` of a new page while eight `status` requests carrying
// `on` wait on a `docker ps` that takes 3 s (goal: at most 50 ms; the run fails if any of
// them was answered first). And `list_nodes` at fleet scale, 100 pinned peers (half reachable,
// a quarter sighted, a quarter silent) and 256 machines discovery sees, against an echo of a
// reply of the same size (goal: at most 2x), beside a tenth of that fleet to show the cost per
// row; each again with every report carrying its peer's list of the machines it vouches for.
// Real processes, a real pin store and the agent's own sampler; the fakes are written to
// a scratch directory put first on PATH.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <map>
#include <tuple>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "agent/fleet/local.hpp"
#include "agent/identity/identity.hpp"
#include "agent/fleet/sampler.hpp"
#include "agent/launch/docker.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"
#include "bench/page.hpp"
#include "core/io/fs.hpp"
#include "core/io/process.hpp"

namespace {

using namespace benchpage;
namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

runtime::Task<> sample(std::shared_ptr<fleet::vitals::Sampler> s, runtime::BlockingPool& pool) {
  auto sampling = s->run(pool);
  co_await std::move(sampling);
}

void write_program(const stdfs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Fake programs, first on PATH for this process: `nvidia-smi` answers after 50 ms, `docker ps`
// after `ps_sleep` and the rest of `docker` after 50 ms.
struct FakePrograms {
  stdfs::path dir;
  explicit FakePrograms(const std::string& ps_sleep) {
    char tmpl[] = "/tmp/corvane-fleet-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    write_program(dir / "nvidia-smi", "sleep 0.05\necho 'NVIDIA GB10, 45, 1200, 60, 40.5, 1024, 2048'\n");
    write_program(dir / "docker", fmt::format("if [ \"$1\" = ps ]; then sleep {}; exit 0; fi\nsleep 0.05\necho 27.0.0\n",
                                              ps_sleep));
    std::string path = dir.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakePrograms() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

fleet::NodeId bench_id() {
  fleet::NodeId::Bytes bytes;
  bytes.fill(0x42);
  return fleet::NodeId::from_bytes(bytes);
}

// The agent's channel with its fleet, sampler and launch control on the agent's own runtime.
struct Agent {
  FakePrograms fakes;
  stdfs::path state;
  runtime::Runtime rt{4};
  std::uint16_t agent_port = 0;
  fleet::NodeId own = bench_id();
  std::shared_ptr<runtime::Signal> stop = std::make_shared<runtime::Signal>(rt.executor());
  std::shared_ptr<fleet::LocalFleet> table;

  explicit Agent(const std::string& ps_sleep) : fakes(ps_sleep), state(fakes.dir / "state") {
    stdfs::create_directories(state);
    auto runner = std::make_shared<io::process::StdProcessRunner>();
    auto files = std::make_shared<io::fs::StdFileSystem>();
    table = std::make_shared<fleet::LocalFleet>(
        fleet::LocalNode{.pins = identity::PinStore::in(state),
                         .facts = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{
                             .id = own, .name = fleet::DisplayName("bench"), .accelerator = "GB10"})});
    table->with_vitals(std::make_unique<fleet::vitals::SystemVitals>(runner, files, state));
    runtime::spawn(rt.executor(), "vitals sampler", sample(table->vitals_sampler(), rt.blocking()));

    auto launch = std::make_shared<session::ops::LaunchDeps>();
    launch->registries = std::make_shared<const registry::RegistrySet>();
    launch->launcher = std::make_shared<const launcher::docker::DockerLauncher>(
        host::HostSnapshot{state.string(), (state / "hf").string(), {}, std::nullopt}, runner);
    launch->jobs = control::Jobs{&rt.blocking(), runtime::std_clock(), {}};

    auto listener = server::bind(rt.executor(), 0);
    agent_port = listener->local_endpoint().port();
    auto served = std::make_shared<server::ServerState>(server::ServerState{
        .registries = std::make_shared<const registry::RegistrySet>(),
        .token = kToken,
        .events = runtime::Broadcast<server::ServerMsg>::make(256),
        .port = agent_port,
        .blocking = rt.blocking(),
        .launch = std::move(launch),
        .fleet = table,
    });
    runtime::spawn(rt.executor(), "agent", serve(std::move(*listener), served, stop));
  }
  ~Agent() {
    stop->notify();
    // A probe still running (a 3 s `docker ps`) would outlive the runtime into the exiting
    // process; with no page left the sampler starts none after it.
    for (int i = 0; i < 200 && rt.blocking().busy() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt.shutdown();
  }
};

void percentiles(benchmark::State& st, std::vector<double>& us) {
  if (us.empty()) return;
  st.counters["p50_us"] = at_percentile(us, 50);
  st.counters["p99_us"] = at_percentile(us, 99);
}

Agent& answering_in_50ms() {
  static Agent a("0.05");
  return a;
}

// A page stays connected (it is what keeps the sampler going) while another lists; the echo
// of a message of the request's size takes turns with it.
void BM_ListNodesAgainstEcho(benchmark::State& st) {
  auto& agent = answering_in_50ms();
  Echo echo;
  auto watching = greeted(agent.agent_port);
  auto c = greeted(agent.agent_port);
  Client e(echo.port);
  const std::string same(kListNodes.size(), 'x');
  std::uint32_t id = 1;
  for (auto _ : st) {
    auto sides = alternate(
        3000, echo,
        [&] {
          c->send(fmt::format(R"({{"type":"list_nodes","id":{}}})", id));
          benchmark::DoNotOptimize(c->answer_to(id++));
        },
        [&] { benchmark::DoNotOptimize(e.round_trip(same)); });
    report(st, sides);
  }
}
BENCHMARK(BM_ListNodesAgainstEcho)->UseRealTime()->Iterations(1);

// `docker ps` takes 3 s; eight pages each have a `status` for this node waiting on it when a
// new page connects. Measured: connect to `welcome`. Each request is checked to be still
// unanswered when the welcome came, and to be answered with the status after.
void BM_WelcomeWhileEightOnRequestsWait(benchmark::State& st) {
  static Agent agent("3");
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 8; ++i) busy.push_back(greeted(agent.agent_port));
  std::vector<double> us;
  std::uint32_t id = 100;
  for (auto _ : st) {
    for (auto& b : busy) b->send(fmt::format(R"({{"type":"status","id":{},"on":"{}"}})", id, agent.own));
    // Long enough for every request to reach the pool, far short of the 3 s it waits there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Steady::now();
    Client page(agent.agent_port);
    benchmark::DoNotOptimize(page.recv());
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    st.PauseTiming();
    for (auto& b : busy)
      if (b->ws.next_layer().available() != 0) return st.SkipWithError("a status was answered before the welcome");
    for (auto& b : busy)
      if (b->answer_to(id).find(R"("type":"status")") == std::string::npos)
        return st.SkipWithError("a status request was answered with something else than its status");
    ++id;
    st.ResumeTiming();
  }
  percentiles(st, us);
}
BENCHMARK(BM_WelcomeWhileEightOnRequestsWait)->UseRealTime()->Iterations(10);

// A fleet of `pinned` peers, half of them reachable (a report each), a quarter only sighted
// and a quarter silent, and `discovered` machines discovery sees that are not pinned. With
// `vouching`, each report carries the reporter's own list of the peers it vouches for (all
// the other pinned peers), as a real peer's introduction does; the rows are the same.
void populate(Agent& a, int pinned, int discovered, bool vouching) {
  const auto address = [](int i) {
    return boost::asio::ip::address(boost::asio::ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(i)));
  };
  std::vector<fleet::NodeId> ids;
  auto pins = identity::PinStore::in(a.state);
  (void)pins.update([&](identity::Pins& all) {
    for (int i = 0; i < pinned; ++i) {
      auto peer = identity::Identity::generate();
      ids.push_back(peer.node_id());
      all.insert_or_assign(peer.node_id(), identity::Pin{peer.node_id(), peer.public_key_hex(),
                                                         fleet::DisplayName(fmt::format("peer-{}", i)), 0,
                                                         address(i + 1).to_string(), false, false});
    }
    return true;
  });
  std::vector<fleet::VouchedPeer> vouched;
  for (int i = 0; vouching && i < pinned; ++i) {
    fleet::node::NodeVitals v;
    v.agent_uptime_s = 1000;
    vouched.push_back(fleet::VouchedPeer{ids[static_cast<std::size_t>(i)], fleet::DisplayName(fmt::format("peer-{}", i)),
                                         true, "NVIDIA GB10", "Linux",
                                         {fleet::NodeAddress{"eth0", address(i + 1).to_string(), 24,
                                                             fleet::LinkClass::Ethernet}},
                                         fleet::LinkClass::Ethernet, true, v, 1});
  }
  for (int i = 0; i < pinned; ++i) {
    const auto& id = ids[static_cast<std::size_t>(i)];
    if (i % 2 == 0) {
      fleet::node::NodeVitals v;
      v.agent_uptime_s = 1000 + static_cast<std::uint64_t>(i);
      fleet::PeerReport r{.vitals = v,
                          .name = fmt::format("peer-{}", i),
                          .accelerator = "NVIDIA GB10",
                          .os = "Linux",
                          .addresses = {fleet::NodeAddress{"eth0", address(i + 1).to_string(), 24,
                                                           fleet::LinkClass::Ethernet}},
                          .vouched = vouching ? std::optional(vouched) : std::nullopt,
                          .node = id,
                          .can_launch = true,
                          .link = fleet::LinkClass::Ethernet};
      a.table->record_report(std::move(r));
    } else if (i % 4 == 1) {
      a.table->observe(discovery::Beacon{id, fleet::DisplayName(fmt::format("peer-{}", i)), true, "NVIDIA GB10",
                                         {address(i + 1)}, 34334});
    }
  }
  for (int i = 0; i < discovered; ++i) {
    auto seen = identity::Identity::generate();
    a.table->observe(discovery::Beacon{seen.node_id(), fleet::DisplayName(fmt::format("seen-{}", i)), i % 3 == 0,
                                       "NVIDIA GB10", {address(1000 + i)}, 34334});
  }
}

Agent& at_scale(int pinned, int discovered, bool vouching) {
  static std::map<std::tuple<int, int, bool>, std::unique_ptr<Agent>> agents;
  auto& a = agents[{pinned, discovered, vouching}];
  if (!a) {
    a = std::make_unique<Agent>("0.05");
    populate(*a, pinned, discovered, vouching);
  }
  return *a;
}

// The listing of a whole fleet against the echo of a message of the reply's size (so the echo
// carries those bytes both ways, the listing one way).
void BM_ListNodesAtScaleAgainstEcho(benchmark::State& st) {
  const int pinned = static_cast<int>(st.range(0)), discovered = static_cast<int>(st.range(1));
  auto& agent = at_scale(pinned, discovered, st.range(2) != 0);
  Echo echo;
  auto c = greeted(agent.agent_port);
  std::uint32_t id = 1;
  c->send(fmt::format(R"({{"type":"list_nodes","id":{}}})", id));
  const std::string first = c->answer_to(id++);
  const std::string same(first.size(), 'x');
  Client e(echo.port);
  for (auto _ : st) {
    auto sides = alternate(
        1000, echo,
        [&] {
          c->send(fmt::format(R"({{"type":"list_nodes","id":{}}})", id));
          benchmark::DoNotOptimize(c->answer_to(id++));
        },
        [&] { benchmark::DoNotOptimize(e.round_trip(same)); });
    report(st, sides);
    const double rows = 1 + pinned + discovered;
    st.counters["rows"] = rows;
    st.counters["reply_bytes"] = static_cast<double>(first.size());
    st.counters["cpu_us_per_row"] = st.counters["cpu_us"] / rows;
  }
}
BENCHMARK(BM_ListNodesAtScaleAgainstEcho)
    ->UseRealTime()
    ->Iterations(1)
    ->Args({10, 26, 0})
    ->Args({100, 256, 0})
    ->Args({10, 26, 1})
    ->Args({100, 256, 1});

}  // namespace
