// `run`, `stop`, `status` and `doctor` through their handlers on a host double: scripted
// programs, files in memory or in a scratch directory, and an environment of the test's own.
// Nothing of the machine is reached but the scratch directory.

#include <gtest/gtest.h>

#include "agent/discovery/fabric.hpp"
#include "cli/commands/run.hpp"
#include "cli/commands/status.hpp"
#include "cli/doctor.hpp"
#include "core/docker/collective.hpp"
#include "core/docker/profile.hpp"
#include "core/docker/translate.hpp"
#include "core/hfcache.hpp"
#include "core/host.hpp"
#include "core/registry.hpp"
#include "core/telemetry/nvidia.hpp"
#include "support/fake_host.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::FakeHost;
using testsupport::ScriptedRunner;
using Argvs = std::vector<std::vector<std::string>>;

// This name resolves through a default-constructed RegistrySet, so it needs no configured
// registry.
constexpr const char* kBuiltin = "qwen3.5-0.8b-bf16-corvane";

// A host whose configuration lives in memory at /state, with a remote registry `team`
// whose checkout holds the recipe `mine`.
struct Machine {
  FakeHost host;
  Machine() {
    host.environment.set("HOME", "/home/ann");
    host.environment.set("CORVANECTL_CONFIG_DIR", "/state");
    // The entry's path is the directory under which the recipe is stored next, so `@team/mine`
    // resolves from memory without a clone.
    host.memory.put("/state/registries.yaml", "registries:\n  - {name: team, url: u, path: /cache/team}\n");
    host.memory.put("/cache/team/recipes/mine.yaml", "model: m\ncontainer: c\nruntime: corvane\n");
  }
  // The configuration directory is worked out from the environment on each call, so a test must
  // change the environment before it calls this.
  commands::Context ctx() { return commands::Context{host, config::config_dir(host.env())}; }
};

TEST(HostDouble, RunResolvesCapturesAndLaunches) {
  Machine m;
  testsupport::TempDir tmp;
  // This must be set before the handler runs, because the model cache location is taken from the
  // environment.
  m.host.environment.set("HF_HOME", (tmp / "hf").string());
  auto recipe = registry::RegistrySet{}.resolve(registry::RecipeRef::parse(kBuiltin));
  ASSERT_TRUE(recipe.ok());
  auto hub = hfcache::hub_dir(tmp / "hf", recipe->model);
  ASSERT_TRUE(hub);
  // Puts a weights file where the cache keeps this model's snapshots. Standard error is compared
  // whole further down, so any extra message there would fail the test.
  testsupport::write_file(*hub / "snapshots/abc/model.safetensors", "w");
  // Every docker call gets this same output, including the final `ps -q`, where a non-empty answer
  // stands for a running container.
  m.host.runner.on_program("docker", ScriptedRunner::ok("c0ffee\n"));  // no nvidia-smi: no accelerator

  args::RunArgs a;
  a.recipe = kBuiltin;
  auto r = commands::run::run(m.ctx(), a);
  ASSERT_TRUE(r.ok()) << r.error().alternate();

  auto snap = host::capture(m.host.env(), m.host.user());
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->hf_home, (tmp / "hf").string());
  EXPECT_EQ(snap->user, std::make_pair(1000u, 1000u));
  docker::profile::NvidiaDevices gpus;
  docker::collective::NcclRoce nccl;
  // The expected command is made by the translator itself from the same recipe and host snapshot.
  // The test therefore checks that the handler launches what translation yields, not what that
  // command contains.
  auto cmd = docker::translate::translate(*recipe, {}, {}, *snap, std::nullopt,
                                          {docker::translate::ROOTLESS_V1, gpus, nccl});
  ASSERT_TRUE(cmd.ok());
  // The whole sequence is compared, so order counts: the accelerator query, the pull, the removal
  // of any container already holding the name, the launch, then the check by label. Docker refuses
  // to create a second container under a name in use, so the removal has to precede the launch.
  EXPECT_EQ(m.host.runner.argvs(),
            (Argvs{telemetry::nvidia::argv(),
                   {"docker", "pull", cmd->image},
                   {"docker", "rm", "-f", cmd->name},
                   cmd->to_argv(),
                   {"docker", "ps", "-q", "--filter", "label=io.corvanectl.recipe=" + recipe->name}}));
  // The host double records the pause, so the test can check its length.
  EXPECT_EQ(m.host.slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
  // rfind with position 0 tests for a prefix, so text after the first line is left open.
  EXPECT_EQ(m.host.out_text.rfind("started " + cmd->name + "\n", 0), 0u) << m.host.out_text;
  EXPECT_EQ(m.host.err_text, "pulling " + cmd->image + " ...\n");
  EXPECT_TRUE(m.host.memory.writes().empty());
}

TEST(HostDouble, StopAndStatusFindContainersOfAConfiguredRegistry) {
  Machine m;
  const std::vector<std::string> mine = {"docker", "ps", "--filter", "label=io.corvanectl.recipe=mine",
                                         "--format", "{{.Names}}"};
  // The two exact command lines have answers of their own, and any other docker call gets empty
  // output. That is how `status` comes to find nothing while `stop` finds one container. The label
  // holds the bare recipe name, without `@team/`.
  m.host.runner.on(mine, ScriptedRunner::ok("corvane-mine-rank0\n"))
      .on({"docker", "stop", "corvane-mine-rank0"}, ScriptedRunner::ok())
      .on_program("docker", ScriptedRunner::ok(""));
  ASSERT_TRUE(commands::status::stop(m.ctx(), {.recipe = "@team/mine"}).ok());
  ASSERT_TRUE(commands::status::status(m.ctx()).ok());
  // Output gathers over both calls on the same host, so the two messages appear one after the
  // other.
  EXPECT_EQ(m.host.out_text, "stopped corvane-mine-rank0\nnothing running\n");

  // A name that no registry knows and no container carries fails with the resolution's error.
  auto unknown = commands::status::stop(m.ctx(), {.recipe = "@team/nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message().find("nope"), std::string::npos) << unknown.error().message();
}

TEST(HostDouble, DoctorWithoutConfigurationDirectory) {
  FakeHost host;  // no HOME, nothing on PATH, no docker
  // Returns success with an empty list, which stands for a machine without interfaces, not for a
  // failed query.
  struct NoInterfaces : fabric::FabricProvider {
    base::Result<std::vector<fabric::RawInterface>> raw_interfaces() override {
      return std::vector<fabric::RawInterface>{};
    }
  } fab;
  // Only the first of the two ports handed to the probes is open, so one report line shows a
  // listener and the other shows none.
  host.open_ports = {40001};
  // With neither variable set there is no directory to derive. The context carries that failure
  // along, and doctor lists it as a problem and goes on to the remaining checks.
  commands::Context ctx{host, config::config_dir(host.env())};
  auto r = doctor::run(ctx, doctor::Probes{fab, 40001, 40002});
  ASSERT_FALSE(r.ok());
  // The count covers every problem on this bare host, so a new check that fails here changes the
  // number.
  EXPECT_EQ(r.error().message(), "3 problem(s) found \u2014 see the report above");
  EXPECT_NE(host.out_text.find("config:   PROBLEM \u2014 CORVANECTL_CONFIG_DIR is not set either"), std::string::npos)
      << host.out_text;
  EXPECT_NE(host.out_text.find("agent:    ok (listening on 127.0.0.1:40001)"), std::string::npos);
  EXPECT_NE(host.out_text.find("peers:    not listening on 40002"), std::string::npos);
  EXPECT_EQ(host.out_text.find("tarnhook"), std::string::npos);
}

}  // namespace
