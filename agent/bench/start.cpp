/*
 * Turns the loaded bench configuration into a live host with its runner, or into a reason why
 * there is none. The inputs are checked first, then the host is created on the blocking pool, and
 * the runner is spawned only once that has succeeded. Each way out without a host prints the
 * reason and returns the same text with a null pointer. The runner's dependencies refer to the
 * machine and the pool without owning them, so both must outlive it.
 */
#include "agent/bench/start.hpp"

#include <fmt/format.h>

#include "agent/bench/child.hpp"
#include "agent/bench/exclusive.hpp"
#include "agent/bench/host.hpp"
#include "agent/bench/ports_std.hpp"
#include "agent/bench/runner.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/spawn.hpp"

namespace bench {

namespace {

// The runner's dependencies on the real machine.
::bench::runner::RunnerDeps runner_deps(const ::bench::host::BenchHost& host, io::context::HostContext& machine,
                                        runtime::BlockingPool& pool) {
  const auto& cfg = host.config();
  ::bench::runner::RunnerDeps deps;
  deps.clock = runtime::std_clock();
  deps.blocking = &pool;
  deps.ports = std::make_shared<::bench::ports_std::StdPorts>(cfg, machine.env());
  // Although cfg is a reference, capturing it by value copies the configuration, so this callback
  // does not need the host to stay alive; the machine is captured by reference.
  deps.busy = [&machine, cfg](const std::optional<std::string>& running) {
    auto probe = ::bench::exclusive::probe(machine, cfg.cache_dir, running, cfg.corvane_home);
    return ::bench::exclusive::judge(probe, cfg.min_free_disk_bytes, cfg.min_free_fraction);
  };
  deps.start_ticks = [&machine](std::uint32_t pid) { return ::bench::child::start_ticks(machine.files(), pid); };
  deps.child_env = [&machine, cfg] { return cfg.child_env(machine.env()); };
  return deps;
}

// Opening the jobs directory reads every kept job once; a disk slower than this is stuck.
constexpr std::chrono::seconds kCreateLimit{60};

}  // namespace

runtime::Task<BenchStart> start_bench(BenchState bench, fleet::NodeId node, runtime::BlockingPool& pool) {
  if (!bench.config || !bench.machine) {
    // With both missing, the reason already recorded for the absent configuration wins over the
    // missing host context.
    std::string why = bench.config ? std::string("benchmark jobs need the agent's host context")
                                   : bench.disabled;
    runtime::say_raw(fmt::format("bench: disabled \u2014 {}\n", why));
    co_return BenchStart{nullptr, why};
  }
  auto ex = co_await runtime::asio::this_coro::executor;
  auto& machine = *bench.machine;
  const auto cfg = *bench.config;
  ::bench::host::HostDeps deps{runtime::std_clock(), [] { return std::chrono::system_clock::now(); },
                               [&machine, dir = cfg.cache_dir] {
                                 return ::bench::exclusive::disk_free(machine.processes(), dir);
                               }};
  // Making the jobs directory touches the disk: not on an I/O worker.
  auto make = [cfg, node, ex, deps] { return ::bench::host::BenchHost::create(cfg, node, ex, deps); };
  auto making = pool.run_for(*runtime::std_clock(), "opening the bench jobs directory", kCreateLimit, make);
  auto opened = co_await std::move(making);
  // Two layers of failure become one: an error of the pool, such as running past the limit, is
  // rewrapped as the result type of the creation itself, so the check below covers both.
  auto made = opened ? std::move(*opened) : decltype(opened)::value_type(base::fail(std::move(opened).error()));
  if (!made) {
    std::string why = made.error().alternate();
    runtime::say_raw(fmt::format("bench: disabled \u2014 {}\n", why));
    co_return BenchStart{nullptr, why};
  }
  runtime::say_raw(fmt::format("bench: enabled (repo {}, home {}, class {})\n", cfg.corvane_repo.string(),
                               cfg.corvane_home.string(), cfg.hardware));
  std::shared_ptr<::bench::host::BenchHost> host = std::move(*made);
  runtime::spawn(ex, "bench runner", ::bench::runner::run(host, runner_deps(*host, machine, pool)));
  co_return BenchStart{host, {}};
}

}  // namespace bench
