/*
 * Gathers temperatures, GPU throttling, the GPU's top clock and total memory into one snapshot.
 * Each source is read on its own, one after another, so a failed one leaves its field unset and
 * the rest are still filled in. Nothing is kept between calls.
 */
#include "agent/bench/thermal.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/floats.hpp"
#include "base/text.hpp"
#include "core/telemetry/meminfo.hpp"
#include "core/telemetry/nvidia.hpp"

namespace bench::thermal {

namespace stdfs = std::filesystem;

std::vector<double> read_zones(io::fs::FileSystem& files, const stdfs::path& dir) {
  constexpr std::string_view kPrefix = "thermal_zone";
  std::vector<std::pair<std::uint32_t, double>> zones;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return {};
  // An error while stepping through the directory ends the loop but keeps the zones read so far.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = base::text::from_utf8_lossy(it->path().filename().string());
    if (!name.starts_with(kPrefix)) continue;
    auto number = base::text::parse_u32(std::string_view(name).substr(kPrefix.size()));
    if (!number) continue;
    auto text = files.read_to_string(it->path() / "temp");
    if (!text) continue;
    auto milli = base::floats::read(base::text::trim(*text));
    if (!milli || !std::isfinite(*milli)) continue;  // "nan" reads as a number but is no temperature
    // The file counts thousandths of a degree: 45500 becomes 45.5.
    zones.emplace_back(*number, *milli / 1000);
  }
  // Sorted by number, not by name, so zone 2 comes before zone 10.
  std::stable_sort(zones.begin(), zones.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> temps;
  temps.reserve(zones.size());
  // The numbers are dropped here, so a position is not a zone number: if zone 1 was unreadable,
  // zone 2 sits at index 1.
  for (const auto& z : zones) temps.push_back(z.second);
  return temps;
}

HostThermal collect(io::context::HostContext& host, const Sources& sources) {
  io::process::ProcessRunner& runner = host.processes();
  HostThermal t;
  t.chassis_temps_c = read_zones(host.files(), sources.thermal);
  if (auto report = telemetry::nvidia::run(runner, {"-q", "-d", "PERFORMANCE"})) {
    t.throttle_thermal = telemetry::nvidia::parse_throttle_thermal(*report);
  }
  if (auto clock = telemetry::nvidia::run(runner, {"--query-gpu=clocks.max.sm", "--format=csv,noheader,nounits"})) {
    t.sm_clock_max_mhz = telemetry::nvidia::parse_clock_max(*clock);
  }
  if (auto total = telemetry::meminfo::read(host.files(), sources.meminfo).total_bytes) t.mem_total_kb = *total / 1024;
  return t;
}

}  // namespace bench::thermal
