#pragma once
// What this machine's accelerator is, asked of the driver through the process seam so
// that commands and the agent share one query and tests need no GPU.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/io/fs.hpp"
#include "core/io/process.hpp"

namespace telemetry {

// The name of the first GPU the device query reports, trimmed; nothing when `nvidia-smi`
// cannot be started, exits unsuccessfully or names no device.
std::optional<std::string> accelerator_name(io::process::ProcessRunner& runner);

// Which figures this machine can report, decided once when the agent starts.
struct DeviceCaps {
  std::optional<std::uint32_t> sm_clock_healthy_mhz;  // 1500 when the SM clock is reported
  bool utilization = false;
  bool sm_clock = false;
  bool temperature = false;
  bool power = false;
  bool memory = false;   // the device query gave the total memory
  bool meminfo = false;  // the host's memory summary exists (unified memory is read there)
  bool operator==(const DeviceCaps&) const = default;
};

// Runs the device query once. A query that cannot start or fails leaves every flag false,
// `meminfo` included.
DeviceCaps probe(io::process::ProcessRunner& runner,
                 const std::filesystem::path& meminfo = "/proc/meminfo");

// One sample of the figures the probe found; each absent when this machine cannot tell.
struct DeviceSample {
  std::optional<double> utilization_pct;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint64_t> memory_used_bytes;
  std::optional<std::uint32_t> sm_clock_mhz;
  bool operator==(const DeviceSample&) const = default;
};

// Runs the device query once more and keeps the figures `caps` says this machine reports.
// Without device memory but with the host's memory summary, the accelerator shares the
// host's memory, so that summary gives the memory figures.
DeviceSample sample_device(io::process::ProcessRunner& runner, const DeviceCaps& caps, io::fs::FileSystem& files,
                           const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace telemetry
