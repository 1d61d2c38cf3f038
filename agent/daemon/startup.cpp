#include "agent/daemon/startup.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "agent/browser/server.hpp"
#include "agent/daemon/banner.hpp"
#include "agent/bench/state.hpp"
#include "agent/daemon/capability.hpp"
#include "agent/daemon/main_task.hpp"
#include "agent/daemon/objects.hpp"
#include "agent/discovery/fabric.hpp"
#include "agent/cluster/supervisor.hpp"
#include "agent/fleet/vitals.hpp"
#include "agent/identity/facts.hpp"
#include "agent/runtime/heap.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "base/may_block.hpp"
#include "core/io/process.hpp"
#include "core/platform.hpp"
#include "core/telemetry.hpp"

namespace agent::daemon {

namespace {

// How long the probes still running at a stop have, after SIGTERM, before SIGKILL.
constexpr std::chrono::milliseconds kProbeGrace{500};

// Ends, on every way out of the start-up, the probes still running: each leads a group of
// its own, which a terminal's ctrl-c does not reach, and one wedged on a driver would
// otherwise outlive the agent, one more at every restart. Supervised children (engine
// builds, benchmark runs) are not the runner's and are left alone, as are containers.
struct EndProbes {
  io::process::SharedProcessRunner runner;
  ~EndProbes() {
    if (runner) runner->end_all(kProbeGrace);
  }
};

base::Result<std::unique_ptr<runtime::Runtime>> start_runtime() {
  // The agent's workers serve every page and peer: a blocking call on one is a fault that
  // the test builds stop at.
  base::may_block::set_handler(base::may_block::abort_on_violation);
  try {
    // Idle pool threads outlive the housekeeping passes (every 5 and 10 s), which then reuse
    // them rather than start a thread each pass.
    return std::make_unique<runtime::Runtime>(kWorkers, runtime::PoolOptions{.keep_alive = std::chrono::minutes(1)});
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()).context("starting the async runtime"));
  }
}

}  // namespace

base::Status run(const RunOptions& options, Hooks& hooks) {
  if (options.log_file) BASE_TRY(platform::redirect_stdio(*options.log_file));
  auto dir = BASE_TRY(hooks.state_dir());
  auto bench = BASE_TRY(bench::bench_state(dir, hooks.machine));
  std::optional<std::string> token;
  if (!options.no_browser) token = BASE_TRY(hooks.credentials->token(dir));
  auto runner = hooks.runner;

  // Declared before the runtime, so that it runs once the runtime has stopped and no task
  // can start another probe.
  EndProbes end_probes{runner};
  // Built before the probes so that they wait on the blocking pool, each with a limit.
  auto rt = BASE_TRY(start_runtime());
  // Each worker's reactor keeps records of its own, and connections are handed to the
  // workers in turn: each reserves its share, one worker after the other.
  for (std::size_t i = 0; i < kWorkers; ++i)
    runtime::reserve_socket_records(rt->executor(), runtime::kReservedSockets / kWorkers);
  runtime::HeapTide::hand_back_later(rt->executor(), std::chrono::seconds(2));
  struct StopHandingBack {
    ~StopHandingBack() { runtime::HeapTide::stop_handing_back_later(); }
  } before_the_runtime_goes;
  auto& clock = *runtime::std_clock();
  ProbeLimits limits;
  auto reason = rt->block_on(launch_capability(options.client, runner, rt->blocking(), clock, limits.docker));

  auto key = std::make_shared<const ::identity::Identity>(BASE_TRY(hooks.credentials->identity(dir)));
  base::Result<std::vector<fleet::NodeAddress>> addresses = std::vector<fleet::NodeAddress>{};
  std::vector<std::string> interface_addresses;
  if (!hooks.fabric) {
    addresses = base::fail(base::Error("this build cannot read the machine's network interfaces"));
  } else if (auto raw = hooks.fabric->raw_interfaces()) {
    addresses = fabric::reachable_addresses(*raw);
    for (const auto& iface : *raw)
      interface_addresses.insert(interface_addresses.end(), iface.addresses.begin(), iface.addresses.end());
  } else {
    addresses = base::fail(std::move(raw).error());
  }
  // Where this machine answers, of both families; the link watch keeps it current.
  if (auto host = fabric::host_addresses(); host.ok())
    interface_addresses.insert(interface_addresses.end(), host->begin(), host->end());
  runtime::sayf("node identity: {}", key->node_id().short_form());
  runtime::say(hooks.cluster_line(addresses));

  // Its constructor probes the accelerator once; a probe that hangs leaves the fleet
  // without vitals rather than the agent without a start.
  auto files = hooks.files;
  auto disk = hooks.disk_path ? hooks.disk_path() : std::filesystem::path("/");
  auto probe = [runner, files, disk] { return std::make_unique<fleet::vitals::SystemVitals>(runner, files, disk); };
  auto probed = rt->block_on(rt->blocking().run_for(clock, "`nvidia-smi`", limits.nvidia, std::move(probe)));
  runtime::say(telemetry_line(probed ? (*probed)->caps() : telemetry::DeviceCaps{}));
  auto advertised = addresses ? parse_addresses(*addresses) : std::vector<boost::asio::ip::address>{};

  auto named = rt->block_on(rt->blocking().run_for(clock, "`nvidia-smi`", limits.nvidia,
                                                   [runner] { return telemetry::accelerator_name(*runner); }));

  // What this node is, told the same way by every part of the agent from here on.
  auto node = std::make_shared<const ::identity::NodeFacts>(::identity::NodeFacts{
      .id = key->node_id(),
      .name = hooks.display_name ? hooks.display_name() : fleet::DisplayName(),
      .addresses = addresses ? *addresses : std::vector<fleet::NodeAddress>{},
      .interface_addresses = std::move(interface_addresses),
      .accelerator = named && *named ? **named : std::string(),
      .cannot_launch = reason,
  });

  ObjectInputs inputs{.options = options,
                      .token = token,
                      .node = node,
                      .blocking = rt->blocking(),
                      .state_dir = dir,
                      .identity = key};
  if (probed) inputs.vitals = std::move(*probed);
  auto objects = BASE_TRY(build_objects(std::move(inputs), hooks));
  if (objects.cluster) {
    auto supervise = [cluster = objects.cluster] { return cluster->supervise(); };
    runtime::spawn(rt->executor(), "cluster supervisor",
                   cluster::cluster_supervisor(std::move(supervise), objects.events, runtime::std_clock()));
  }

  std::optional<server::Listener> listener;
  if (options.no_browser) {
    runtime::say("corvanectl agent running (peer channel only, no browser port)");
  } else {
    listener.emplace(BASE_TRY(server::bind(rt->executor(), options.port)));
    runtime::sayf("corvanectl agent listening on 127.0.0.1:{}", options.port);
  }
  runtime::say(mode_line(options.client, reason));
  if (options.dev_origins) runtime::say("accepting development origins \u2014 do not leave this on");
  runtime::say_raw(token_block(token, hooks.stderr_is_terminal()));
  runtime::say(trust_note(options.client));
  runtime::say_raw("Stop it with ctrl-c when you are done.\n\n");

  MainInputs in{.options = options,
                .bench = std::move(bench),
                .advertised = std::move(advertised),
                .objects = std::move(objects),
                .listener = std::move(listener),
                .serve = {},
                .discovery = hooks.discovery,
                .runner = runner,
                .fabric = hooks.fabric,
                .dial_on = rt->lone()};
  base::Status result = rt->block_on(main_task(std::move(in)));
  rt->shutdown();
  return result;
}

}  // namespace agent::daemon
