/*
 * Gathers this node's health sample and the label of its running managed container by running
 * programs through one shared process runner. The device is probed once, when the object is built,
 * and each later sample uses those stored capabilities, adding free disk space, a docker check and
 * uptime. A device or disk reading that could not be had stays an empty metric instead of failing
 * the sample.
 */
#include "agent/fleet/vitals.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/docker/identity.hpp"
#include "core/platform.hpp"

namespace fleet::vitals {

using node::Metric;

namespace {

// A docker daemon that never answers must not keep the refresh's thread.
constexpr std::chrono::milliseconds kDockerLimit{15'000};

}  // namespace

std::vector<std::string> docker_probe_argv() { return {"docker", "info", "--format", "{{.ServerVersion}}"}; }

// fmt halves doubled braces, so the pattern comes out as {{.Label "key"}}, the template form
// docker expects.
std::vector<std::string> running_probe_argv() {
  return {"docker", "ps", "--filter", ::docker::identity::managed_filter(), "--format",
          fmt::format("{{{{.Label \"{}\"}}}}", ::docker::identity::kRecipeLabel)};
}

// Members are initialised in the order the class declares them: caps_ must stay after runner_ and
// meminfo_, which its probe uses, and started_ after clock_.
SystemVitals::SystemVitals(io::process::SharedProcessRunner runner, io::fs::SharedFileSystem files,
                           std::filesystem::path state_dir,
                           runtime::SharedClock clock, std::filesystem::path meminfo)
    : runner_(std::move(runner)),
      files_(std::move(files)),
      state_dir_(std::move(state_dir)),
      clock_(std::move(clock)),
      meminfo_(std::move(meminfo)),
      caps_(telemetry::probe(*runner_, meminfo_)),
      started_(clock_->now()) {}

namespace {

template <class T>
Metric metric(const std::optional<T>& v) {
  return v ? Metric::from(static_cast<double>(*v)) : Metric{};
}

}  // namespace

node::NodeVitals SystemVitals::vitals() {
  auto sample = telemetry::sample_device(*runner_, caps_, *files_, meminfo_);
  auto free = platform::free_bytes(state_dir_);
  auto probe = runner_->run_within(docker_probe_argv(), kDockerLimit);

  node::NodeVitals v;
  v.accelerator_util = metric(sample.utilization_pct);
  v.sm_clock_mhz = metric(sample.sm_clock_mhz);
  v.sm_clock_healthy_mhz = caps_.sm_clock_healthy_mhz;
  v.temperature_c = metric(sample.temperature_c);
  v.power_w = metric(sample.power_w);
  // A total of zero leaves the fraction empty rather than dividing by it; 6 GiB used of 8 gives
  // 0.75.
  if (sample.memory_total_bytes && sample.memory_used_bytes && *sample.memory_total_bytes != 0)
    v.memory_used_frac = Metric::from(static_cast<double>(*sample.memory_used_bytes) /
                                      static_cast<double>(*sample.memory_total_bytes));
  v.memory_total_bytes = metric(sample.memory_total_bytes);
  v.disk_free_bytes = metric(free);
  v.docker_ok = probe.ok() && probe->code == 0;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(clock_->now() - started_).count();
  // A clock that stepped back would give a negative count, which the unsigned cast would turn into
  // a huge uptime.
  v.agent_uptime_s = up > 0 ? static_cast<std::uint64_t>(up) : 0;
  return v;
}

std::optional<std::string> DockerRunning::running() {
  auto out = runner_->run_within(running_probe_argv(), kDockerLimit);
  if (!out.ok() || out->code != 0) return std::nullopt;
  std::string_view rest = out->stdout;
  // Blank lines are skipped, so "\nalpha\nbeta\n" yields "alpha"; a last line without a newline is
  // still read.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = base::text::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace fleet::vitals
