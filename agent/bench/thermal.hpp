#pragma once
// A snapshot of the host's thermal state for the node description: the kernel's thermal
// zones, the GPU's thermal throttling and maximum SM clock, and the host's memory. Best
// effort: a source that cannot be read leaves its value absent or empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/io/context.hpp"
#include "core/io/fs.hpp"
#include "protocol/msg/bench_node.hpp"

namespace bench::thermal {

// The zones' temperatures are kept by ascending zone number.
using msg::bench_node::HostThermal;

// Temperatures (°C) of the `thermal_zone<N>` entries of the directory `dir`, by ascending
// N; entries whose `temp` cannot be read through `files` or is not a number are left out.
std::vector<double> read_zones(io::fs::FileSystem& files, const std::filesystem::path& dir);

// Where `collect` reads the machine; the defaults are the real host's.
struct Sources {
  std::filesystem::path thermal = "/sys/class/thermal";
  std::filesystem::path meminfo = "/proc/meminfo";
};

HostThermal collect(io::context::HostContext& host, const Sources& sources = {});

}  // namespace bench::thermal
