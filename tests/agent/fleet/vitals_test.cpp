// This node's live facts: the vitals built from one telemetry sample, the free space and the
// container-runtime probe; and the running recipe read from the managed containers.

#include <gtest/gtest.h>

#include "agent/fleet/vitals.hpp"
#include "core/telemetry/nvidia.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace {

using namespace std::chrono_literals;
using fleet::node::Metric;
using testsupport::ScriptedRunner;

// Each test scripts replies for exact command lines on a ScriptedRunner, hands that runner to
// SystemVitals or DockerRunning, and checks the values that come back, so the GPU and docker
// answers are fixed text. Free disk space is the exception: it is asked of the temporary directory
// through StdFileSystem, so only its being supported is checked. A FakeClock and a meminfo path
// chosen by each test fix the remaining inputs.
Metric reading(double v) { return Metric::from(v); }

TEST(SystemVitals, BuildsEachFigureFromTheSampleTheProbeAllowsAndCountsUptimeFromCreation) {
  testsupport::TempDir dir;
  auto runner = std::make_shared<ScriptedRunner>();
  // The clock of 2405.9 MHz is expected as 2405, cut and not rounded. Memory is 256 of 1024 MiB,
  // hence 0.25. The healthy clock of 1500 expected below does not appear in this reply.
  runner->on(telemetry::nvidia::argv(), ScriptedRunner::ok("NVIDIA GB10, 1024 MiB, 256 MiB, 50 %, 2405.9 MHz, 61, 100.5 W\n"));
  runner->on(fleet::vitals::docker_probe_argv(), ScriptedRunner::ok("27.0.1\n"));
  auto clock = std::make_shared<runtime::FakeClock>();
  // The last argument names a file that is never created, so the memory figures can only come from
  // the GPU reply.
  fleet::vitals::SystemVitals source(runner, std::make_shared<io::fs::StdFileSystem>(), dir.path(), clock, dir / "no-meminfo");
  // Advanced after the source is built, because uptime counts from there: 2500 ms gives 2 whole
  // seconds.
  clock->advance(2500ms);

  auto v = source.vitals();
  EXPECT_EQ(v.accelerator_util, reading(50));
  EXPECT_EQ(v.sm_clock_mhz, reading(2405));
  EXPECT_EQ(v.sm_clock_healthy_mhz, 1500u);
  EXPECT_EQ(v.temperature_c, reading(61));
  EXPECT_EQ(v.power_w, reading(100.5));
  EXPECT_EQ(v.memory_used_frac, reading(0.25));
  EXPECT_EQ(v.memory_total_bytes, reading(1024.0 * 1024 * 1024));
  EXPECT_TRUE(v.disk_free_bytes.supported());
  EXPECT_TRUE(v.docker_ok);
  EXPECT_EQ(v.agent_uptime_s, 2u);
}

TEST(SystemVitals, ZeroTotalMemoryAndAMissingDockerOrGpuReadAsUnsupportedAndNotOk) {
  testsupport::TempDir dir;
  auto runner = std::make_shared<ScriptedRunner>();
  // A total of 0 MiB would make the used fraction 0/0, so it has to be reported as unsupported.
  runner->on(telemetry::nvidia::argv(), ScriptedRunner::ok("X, 0 MiB, 0 MiB, [N/A], [N/A], [N/A], [N/A]\n"));
  runner->on(fleet::vitals::docker_probe_argv(), ScriptedRunner::not_found());
  fleet::vitals::SystemVitals source(runner, std::make_shared<io::fs::StdFileSystem>(), dir.path(), std::make_shared<runtime::FakeClock>(), dir / "none");
  auto v = source.vitals();
  EXPECT_FALSE(v.memory_used_frac.supported());
  EXPECT_FALSE(v.accelerator_util.supported());
  EXPECT_FALSE(v.sm_clock_healthy_mhz);
  EXPECT_FALSE(v.docker_ok);

  // No GPU reply is scripted here, and docker now runs but exits with 1, where the runner above
  // did not find it at all.
  auto failing = std::make_shared<ScriptedRunner>();
  failing->on(fleet::vitals::docker_probe_argv(), ScriptedRunner::exit(1));
  fleet::vitals::SystemVitals no_gpu(failing, std::make_shared<io::fs::StdFileSystem>(), dir.path(), std::make_shared<runtime::FakeClock>(), dir / "none");
  auto w = no_gpu.vitals();
  EXPECT_FALSE(w.docker_ok);
  EXPECT_FALSE(w.memory_total_bytes.supported());
  EXPECT_FALSE(w.power_w.supported());
}

TEST(SystemVitals, WithoutDeviceMemoryTheHostsMemorySummaryStandsIn) {
  testsupport::TempDir dir;
  // Figures are in units of 1024 bytes: 1000 kB is 1024000 bytes, and (1000 - 250) / 1000 gives
  // 0.75 used.
  testsupport::write_file(dir / "meminfo", "MemTotal:       1000 kB\nMemAvailable:    250 kB\n");
  auto runner = std::make_shared<ScriptedRunner>();
  // Only the two memory fields are [N/A], so the fallback is tried while the GPU itself still
  // answers.
  runner->on(telemetry::nvidia::argv(), ScriptedRunner::ok("GB10, [N/A], [N/A], 3 %, 2000 MHz, 40, 20 W\n"));
  runner->otherwise(ScriptedRunner::ok());
  fleet::vitals::SystemVitals source(runner, std::make_shared<io::fs::StdFileSystem>(), dir.path(), std::make_shared<runtime::FakeClock>(), dir / "meminfo");
  auto v = source.vitals();
  EXPECT_EQ(v.memory_total_bytes, reading(1024000));
  EXPECT_EQ(v.memory_used_frac, reading(0.75));
}

TEST(DockerRunning, TakesTheFirstNonBlankLabelTrimmedAndNothingOnFailureOrBlankOutput) {
  struct Case {
    ScriptedRunner::Reply reply;
    std::optional<std::string> want;
  };
  // In the first case two blank lines are passed over, the spaces and the \r around llama-70b go,
  // and qwen is ignored.
  for (const auto& c : std::vector<Case>{
           {ScriptedRunner::ok("\r\n   \n  llama-70b \r\nqwen\n"), "llama-70b"},
           {ScriptedRunner::ok(""), std::nullopt},
           {ScriptedRunner::ok("\n \n\t\n"), std::nullopt},
           {ScriptedRunner::ok("last-line-without-break"), "last-line-without-break"},
           {ScriptedRunner::exit(1), std::nullopt},
           {ScriptedRunner::not_found(), std::nullopt},
       }) {
    auto runner = std::make_shared<ScriptedRunner>();
    runner->on(fleet::vitals::running_probe_argv(), c.reply);
    EXPECT_EQ(fleet::vitals::DockerRunning(runner).running(), c.want);
  }
  // The loop scripts its replies under this same function's result, so a changed filter or format
  // would pass there; only this literal catches it.
  EXPECT_EQ(fleet::vitals::running_probe_argv(),
            (std::vector<std::string>{"docker", "ps", "--filter", "label=io.corvanectl.managed=1", "--format",
                                      "{{.Label \"io.corvanectl.recipe\"}}"}));
}

}  // namespace
