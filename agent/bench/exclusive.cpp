/*
 * Decides whether the machine is quiet enough for a benchmark. `probe` gathers the readings from
 * processes, the GPU, memory, disk and the engine lease; `judge` compares them with the limits and
 * returns the reasons against starting, an empty list meaning free; `to_string` words one reason.
 * `judge` works on the Probe alone and touches no system state, so the same readings give the same
 * verdict.
 */
#include "agent/bench/exclusive.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/bench/lease.hpp"
#include "base/floats.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "core/telemetry/meminfo.hpp"
#include "core/telemetry/nvidia.hpp"

namespace bench::exclusive {

namespace stdfs = std::filesystem;

namespace {

std::uint32_t own_pid() { return static_cast<std::uint32_t>(getpid()); }

std::string percent(double fraction) { return base::floats::fixed(fraction * 100, 0); }

}  // namespace

std::string to_string(const Busy& b) {
  return std::visit(
      base::Overload{
          [](const Busy::JobRunning& r) { return fmt::format("job {} is running", r.job); },
          [](const Busy::Engines& r) { return fmt::format("cor pid {}", fmt::join(r.pids, ",")); },
          [](const Busy::ComputeApp& r) { return fmt::format("GPU compute app {}", r.line); },
          [](const Busy::Memory& r) {
            return fmt::format("{} % of host memory available, {} % needed", percent(r.available),
                               percent(r.required));
          },
          [](const Busy::Disk& r) {
            // The shift divides by 2^20 and drops the remainder: 21474836480 bytes show as 20480
            // MiB, and anything under 1 MiB as 0.
            return fmt::format("{} MiB free on the cache, {} MiB needed", r.free >> 20, r.required >> 20);
          },
      },
      b.reason);
}

// Lines that do not hold a number are skipped, as is `self`: "12\n34\n" with self 34 gives just
// 12.
std::vector<std::uint32_t> parse_pids(std::string_view output, std::uint32_t self) {
  std::vector<std::uint32_t> pids;
  base::text::for_each_line(output, [&](std::string_view line) {
    auto pid = base::text::parse_u32(base::text::trim(line));
    if (pid && *pid != self) pids.push_back(*pid);
  });
  return pids;
}

std::vector<std::uint32_t> engine_pids(io::process::ProcessRunner& runner) {
  // With -x the whole process name must match, so a longer name that merely contains "cor" is not
  // counted. pgrep exits non-zero when nothing matches, which is why the exit code is not treated
  // as a failure.
  auto out = runner.run({"pgrep", "-x", "cor"});
  if (!out) return {};
  return parse_pids(out->stdout, own_pid());
}

std::optional<double> meminfo_value(std::string_view line) {
  return base::floats::read(telemetry::meminfo::second_word(line));
}

// Both lines are in kB, so the unit cancels out: 850 available of 1000 total gives 0.85.
std::optional<double> free_fraction_of(std::string_view meminfo) {
  auto total_line = telemetry::meminfo::line_with(meminfo, "MemTotal:");
  auto available_line = telemetry::meminfo::line_with(meminfo, "MemAvailable:");
  if (!total_line || !available_line) return std::nullopt;
  auto total = meminfo_value(*total_line);
  auto available = meminfo_value(*available_line);
  // The negated test refuses a total of zero, which would divide by zero, and NaN as well.
  if (!total || !available || !(*total > 0)) return std::nullopt;
  return *available / *total;
}

std::optional<double> free_fraction(io::fs::FileSystem& files, const stdfs::path& meminfo) {
  auto text = files.read_to_string(meminfo);
  if (!text) return std::nullopt;
  return free_fraction_of(*text);
}

std::optional<std::uint64_t> disk_free(io::process::ProcessRunner& runner, const stdfs::path& dir) {
  std::error_code ec;
  // A failure here is ignored because df then reports the missing directory through its exit code.
  stdfs::create_directories(dir, ec);  // a cache directory not made yet is measured where it will be
  auto out = runner.run({"df", "-B1", "--output=avail", dir.string()});
  if (!out || out->code != 0) return std::nullopt;
  std::string_view text = out->stdout;
  // df prints a heading and then the number. Without dropping the final newline, the search for
  // the last line would find an empty one.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string_view last = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  return base::text::parse_unsigned(base::text::trim(last));
}

// Only collects: a reading that could not be taken stays empty in the Probe, and its meaning is
// left to `judge`.
Probe probe(io::context::HostContext& host, const stdfs::path& cache_dir, std::optional<std::string> running,
            const stdfs::path& corvane_home, const Sources& sources) {
  io::process::ProcessRunner& runner = host.processes();
  Probe p;
  p.engine_pids = engine_pids(runner);
  p.compute_apps = telemetry::nvidia::compute_apps(runner);
  p.free_fraction = free_fraction(host.files(), sources.meminfo);
  p.disk_free = disk_free(runner, cache_dir);
  // Only an engine that this agent's own lease names, and that still runs as an engine,
  // is excused: a stale lease must not hide a process that reuses its id.
  std::uint32_t self = sources.self_pid ? sources.self_pid : own_pid();
  if (auto lease = lease::read(host.files(), corvane_home); lease && lease->owner_pid == self &&
                                              std::count(p.engine_pids.begin(), p.engine_pids.end(), lease->pid)) {
    p.serving = lease->pid;
  }
  p.running = std::move(running);
  return p;
}

// Every check runs, so the caller sees all reasons at once. A serving engine excuses its own
// process, its own GPU line and a memory shortfall, since it holds memory itself; disk space is
// never excused.
std::vector<Busy> judge(const Probe& p, std::uint64_t min_free_disk_bytes, double min_free_fraction) {
  std::vector<Busy> busy;
  if (p.running) busy.push_back({Busy::JobRunning{*p.running}});
  std::vector<std::uint32_t> engines;
  // With no serving engine the optional is empty and equals no pid, so all engines are kept.
  for (std::uint32_t pid : p.engine_pids)
    if (pid != p.serving) engines.push_back(pid);
  if (!engines.empty()) busy.push_back({Busy::Engines{std::move(engines)}});
  // The comma ends the pid: serving 123 must not excuse a line that starts with "1234,".
  std::string serving_prefix = p.serving ? fmt::format("{},", *p.serving) : std::string();
  for (const auto& line : p.compute_apps)
    if (!p.serving || !line.starts_with(serving_prefix)) busy.push_back({Busy::ComputeApp{line}});
  // Unknown memory counts as busy, reported as 0 available, even while an engine is serving.
  if (!p.free_fraction) {
    busy.push_back({Busy::Memory{0, min_free_fraction}});
  } else if (!p.serving && min_free_fraction > *p.free_fraction) {
    busy.push_back({Busy::Memory{*p.free_fraction, min_free_fraction}});
  }
  // An unknown amount of free space also counts as busy; exactly the required amount is enough.
  if (!p.disk_free) {
    busy.push_back({Busy::Disk{0, min_free_disk_bytes}});
  } else if (*p.disk_free < min_free_disk_bytes) {
    busy.push_back({Busy::Disk{*p.disk_free, min_free_disk_bytes}});
  }
  return busy;
}

}  // namespace bench::exclusive
