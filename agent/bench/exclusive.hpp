#pragma once
// Whether the machine is free for a benchmark: readings of what loads it (`probe`) and the
// reasons it counts as busy against the configured thresholds (`judge`). A reading that
// cannot be taken never fails: `judge` decides what its absence means.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/io/context.hpp"
#include "core/io/fs.hpp"
#include "core/io/process.hpp"

namespace bench::exclusive {

struct Probe {
  std::optional<double> free_fraction;  // host memory available, 0..1
  std::optional<std::uint64_t> disk_free;  // bytes available on the cache directory's volume
  std::vector<std::uint32_t> engine_pids;
  std::vector<std::string> compute_apps;  // "{pid}, {name}" as the GPU tool prints them
  std::optional<std::string> running;     // the bench job that is running
  std::optional<std::uint32_t> serving;   // the engine this agent's own serve lease keeps
  bool operator==(const Probe&) const = default;
};

struct Busy {
  struct JobRunning {
    std::string job;
    bool operator==(const JobRunning&) const = default;
  };
  struct Engines {
    std::vector<std::uint32_t> pids;
    bool operator==(const Engines&) const = default;
  };
  struct ComputeApp {
    std::string line;
    bool operator==(const ComputeApp&) const = default;
  };
  struct Memory {
    double available = 0, required = 0;
    bool operator==(const Memory&) const = default;
  };
  struct Disk {
    std::uint64_t free = 0, required = 0;
    bool operator==(const Disk&) const = default;
  };
  std::variant<JobRunning, Engines, ComputeApp, Memory, Disk> reason;
  bool operator==(const Busy&) const = default;
};
// The reason's one-line text.
std::string to_string(const Busy& b);

// Engine server processes (`pgrep -x cor`), without this process.
std::vector<std::uint32_t> engine_pids(io::process::ProcessRunner& runner);
// The pids of a `pgrep` output: one decimal per line; other lines and `self` left out.
std::vector<std::uint32_t> parse_pids(std::string_view output, std::uint32_t self);

// The "MemTotal:"-style line's figure, read as a float.
std::optional<double> meminfo_value(std::string_view line);
// MemAvailable ÷ MemTotal of a /proc/meminfo text.
std::optional<double> free_fraction_of(std::string_view meminfo);
std::optional<double> free_fraction(io::fs::FileSystem& files, const std::filesystem::path& meminfo = "/proc/meminfo");

// Bytes available on the volume holding `dir` (created first when missing), as `df` says.
std::optional<std::uint64_t> disk_free(io::process::ProcessRunner& runner, const std::filesystem::path& dir);

// Where `probe` reads the machine; the defaults are the real host's.
struct Sources {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::uint32_t self_pid = 0;  // 0: this process
};

Probe probe(io::context::HostContext& host, const std::filesystem::path& cache_dir,
            std::optional<std::string> running, const std::filesystem::path& corvane_home,
            const Sources& sources = {});

// The reasons the machine is busy, in a fixed order; empty means free.
std::vector<Busy> judge(const Probe& p, std::uint64_t min_free_disk_bytes, double min_free_fraction);

}  // namespace bench::exclusive
