// This node's state as a page sees it, against fake `nvidia-smi` and `docker` that take as long
// as real ones: a greeted `list_nodes` round trip beside a bare Beast echo of the same size in
// the same run (goal: median at most 2x, p99 at most 5x), and the `welcome` of a new page
// while eight `status` requests carrying `on` are in flight and `nvidia-smi` takes 5 s (goal:
// at most 50 ms). Real processes, a real pin store and the agent's own sampler; the fakes
// are written to a scratch directory put first on PATH.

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

#include <fmt/format.h>

#include "agent/fleet/local.hpp"
#include "agent/fleet/sampler.hpp"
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

// Fake programs answering after `nvidia` and 50 ms, first on PATH for this process.
struct FakePrograms {
  stdfs::path dir;
  explicit FakePrograms(const std::string& nvidia_sleep) {
    char tmpl[] = "/tmp/corvane-fleet-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    write_program(dir / "nvidia-smi", fmt::format("sleep {}\necho 'NVIDIA GB10, 45, 1200, 60, 40.5, 1024, 2048'\n",
                                                  nvidia_sleep));
    write_program(dir / "docker", "sleep 0.05\necho 27.0.0\n");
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

// The agent's channel with its fleet and sampler, and an echo server beside it, on one runtime.
struct Agent {
  FakePrograms fakes;
  stdfs::path state;
  runtime::Runtime rt{4};
  std::uint16_t agent_port = 0;
  std::uint16_t echo_port = 0;
  fleet::NodeId own = bench_id();
  std::shared_ptr<runtime::Signal> stop = std::make_shared<runtime::Signal>(rt.executor());
  std::unique_ptr<Echo> echo;

  explicit Agent(const std::string& nvidia_sleep) : fakes(nvidia_sleep), state(fakes.dir / "state") {
    stdfs::create_directories(state);
    auto runner = std::make_shared<io::process::StdProcessRunner>();
    auto files = std::make_shared<io::fs::StdFileSystem>();
    auto table = std::make_shared<fleet::LocalFleet>(
        fleet::LocalNode{.pins = identity::PinStore::in(state),
                         .facts = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{
                             .id = own, .name = fleet::DisplayName("bench"), .accelerator = "GB10"})});
    table->with_vitals(std::make_unique<fleet::vitals::SystemVitals>(runner, files, state));
    runtime::spawn(rt.executor(), "vitals sampler", sample(table->vitals_sampler(), rt.blocking()));

    auto listener = server::bind(rt.executor(), 0);
    agent_port = listener->local_endpoint().port();
    auto served = std::make_shared<server::ServerState>(server::ServerState{
        .registries = std::make_shared<const registry::RegistrySet>(),
        .token = kToken,
        .events = runtime::Broadcast<server::ServerMsg>::make(256),
        .port = agent_port,
        .blocking = rt.blocking(),
        .fleet = table,
    });
    runtime::spawn(rt.executor(), "agent", serve(std::move(*listener), served, stop));
    echo = std::make_unique<Echo>(rt.executor());
    echo_port = echo->port;
  }
  ~Agent() {
    stop->notify();
    echo->stop();
    // A probe still running (a 5 s `nvidia-smi`) would outlive the runtime into the exiting
    // process; with no page left the sampler starts none after it.
    for (int i = 0; i < 200 && rt.blocking().busy() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt.shutdown();
  }
};

void percentiles(benchmark::State& st, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

Agent& answering_in_50ms() {
  static Agent a("0.05");
  return a;
}

void BM_BareEchoSameSize(benchmark::State& st) {
  Client c(answering_in_50ms().echo_port);
  const std::string same(kListNodes.size(), 'x');
  std::vector<double> us;
  for (auto _ : st) {
    auto t0 = Steady::now();
    c.send(same);
    benchmark::DoNotOptimize(c.recv());
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  percentiles(st, us);
}
BENCHMARK(BM_BareEchoSameSize)->UseRealTime()->Iterations(2000);

// A page stays connected (it is what keeps the sampler going) while another lists.
void BM_ListNodesWithSlowProbes(benchmark::State& st) {
  auto& agent = answering_in_50ms();
  auto watching = greeted(agent.agent_port);
  auto c = greeted(agent.agent_port);
  std::vector<double> us;
  std::uint32_t id = 1;
  for (auto _ : st) {
    auto t0 = Steady::now();
    c->send(fmt::format(R"({{"type":"list_nodes","id":{}}})", id));
    benchmark::DoNotOptimize(c->answer_to(id++));
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  percentiles(st, us);
}
BENCHMARK(BM_ListNodesWithSlowProbes)->UseRealTime()->Iterations(2000);

// `nvidia-smi` takes 5 s; eight pages each have a `status` for this node in flight when a
// new page connects. Measured: connect to `welcome`.
void BM_WelcomeWhileEightOnRequestsWait(benchmark::State& st) {
  static Agent agent("5");
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 8; ++i) busy.push_back(greeted(agent.agent_port));
  std::vector<double> us;
  std::uint32_t id = 100;
  for (auto _ : st) {
    for (auto& b : busy) b->send(fmt::format(R"({{"type":"status","id":{},"on":"{}"}})", id, agent.own));
    auto t0 = Steady::now();
    Client page(agent.agent_port);
    benchmark::DoNotOptimize(page.recv());
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    st.PauseTiming();
    for (auto& b : busy) b->answer_to(id);
    ++id;
    st.ResumeTiming();
  }
  percentiles(st, us);
}
BENCHMARK(BM_WelcomeWhileEightOnRequestsWait)->UseRealTime()->Iterations(20);

}  // namespace
