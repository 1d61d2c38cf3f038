#pragma once
// What `nvidia-smi` says about this machine's accelerators: the device query the tool
// runs and how one line of its answer is read. Cells that the driver cannot fill come
// back as placeholders ("[N/A]", "[Not Supported]", ...) and read as absent figures.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/process.hpp"

namespace telemetry::nvidia {

// One line of the device query; every figure is absent when its cell holds none.
struct GpuReading {
  std::optional<std::string> name;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint64_t> memory_used_bytes;
  std::optional<double> utilization_pct;
  std::optional<std::uint32_t> sm_clock_mhz;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  bool operator==(const GpuReading&) const = default;
};

// How long one `nvidia-smi` call may run before it is stopped: a driver that hangs must not
// keep the thread that asked. Longer than any caller waits for a query.
inline constexpr std::chrono::milliseconds kQueryLimit{15'000};

// The device query, program name first. Units stay in the cells ("noheader" without
// "nounits"), so each figure is the number in front of its unit.
std::vector<std::string> argv();

// Whether a cell is one of the driver's placeholders for "no value" (any letter case).
bool is_unavailable(std::string_view cell);

// One line of the device query's output, cells in query order; missing cells are absent.
// A number that is not finite ("inf", "nan") is no reading and is absent too.
GpuReading parse(std::string_view line);

// What the identity query ("name,driver_version,count") says of the first GPU.
struct GpuIdentity {
  std::string name;
  std::string driver_version;
  std::uint32_t count = 1;
  bool operator==(const GpuIdentity&) const = default;
};

// The first line of the identity query: nothing with fewer than three cells; a count that
// is empty or does not read counts as 1.
std::optional<GpuIdentity> parse_identity(std::string_view text);

// The word after the first "CUDA Version:" of the default report.
std::optional<std::string> parse_cuda_version(std::string_view text);

// Runs `nvidia-smi` with `args`: its standard output (invalid UTF-8 replaced) when it exits
// with status 0; nothing when it cannot start or fails.
std::optional<std::string> run(io::process::ProcessRunner& runner, const std::vector<std::string>& args);

// The GPU's compute applications, one trimmed line each ("{pid}, {name}"), in the tool's
// order; empty when the tool cannot tell.
std::vector<std::string> compute_apps(io::process::ProcessRunner& runner);

// The first line of the maximum-SM-clock query read as a number of MHz; only above 0.
std::optional<double> parse_clock_max(std::string_view text);

// Whether the performance report's clock-event reasons show a thermal or power-brake
// slowdown as active; nothing when the report names none of them.
std::optional<bool> parse_throttle_thermal(std::string_view text);

}  // namespace telemetry::nvidia
