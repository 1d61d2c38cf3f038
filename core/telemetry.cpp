/*
 * Turns the text of one nvidia-smi run into a device name, a set of capability flags or a sample.
 * All three entry points go through device_query, which reads one line, so only the first GPU
 * listed counts. probe should come first: its flags tell sample_device which figures to keep and
 * whether memory comes from the device or the host.
 */
#include "core/telemetry.hpp"

#include <string_view>
#include <system_error>

#include "core/telemetry/meminfo.hpp"
#include "core/telemetry/nvidia.hpp"

namespace telemetry {

namespace {

// The first line of a successful device query, or nothing.
std::optional<nvidia::GpuReading> device_query(io::process::ProcessRunner& runner) {
  auto out = runner.run_within(nvidia::argv(), nvidia::kQueryLimit);
  if (!out.ok() || out->code != 0) return std::nullopt;
  std::string_view text = out->stdout;
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return nvidia::parse(first);
}

}  // namespace

DeviceCaps probe(io::process::ProcessRunner& runner, const std::filesystem::path& meminfo) {
  DeviceCaps caps;
  auto reading = device_query(runner);
  if (!reading) return caps;
  caps.utilization = reading->utilization_pct.has_value();
  caps.sm_clock = reading->sm_clock_mhz.has_value();
  caps.temperature = reading->temperature_c.has_value();
  caps.power = reading->power_w.has_value();
  caps.memory = reading->memory_total_bytes.has_value();
  std::error_code ec;
  auto st = std::filesystem::status(meminfo, ec);
  caps.meminfo = !ec && std::filesystem::exists(st);
  if (caps.sm_clock) caps.sm_clock_healthy_mhz = 1500;
  return caps;
}

std::optional<std::string> accelerator_name(io::process::ProcessRunner& runner) {
  auto reading = device_query(runner);
  if (!reading) return std::nullopt;
  auto name = reading->name;
  if (!name || name->empty()) return std::nullopt;
  return name;
}

DeviceSample sample_device(io::process::ProcessRunner& runner, const DeviceCaps& caps, io::fs::FileSystem& files,
                           const std::filesystem::path& meminfo) {
  // A failed query becomes an empty reading, so device figures are absent from this sample while
  // host memory can still be read below.
  nvidia::GpuReading reading = device_query(runner).value_or(nvidia::GpuReading{});
  DeviceSample s;
  if (caps.utilization) s.utilization_pct = reading.utilization_pct;
  if (caps.sm_clock) s.sm_clock_mhz = reading.sm_clock_mhz;
  if (caps.temperature) s.temperature_c = reading.temperature_c;
  if (caps.power) s.power_w = reading.power_w;
  // The source of memory follows the probe, not this reading: if the device once gave a total but
  // omits it now, the figures stay absent instead of switching to the host's.
  if (caps.memory) {
    s.memory_total_bytes = reading.memory_total_bytes;
    s.memory_used_bytes = reading.memory_used_bytes;
  } else if (caps.meminfo) {
    meminfo::MemInfo host = meminfo::read(files, meminfo);
    s.memory_total_bytes = host.total_bytes;
    s.memory_used_bytes = host.used_bytes;
  }
  return s;
}

}  // namespace telemetry
