#pragma once
// What the job runner does between jobs: prune finished jobs and old engine builds (with
// the worktree of each build's commit), and look at the serve lease while idle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/bench/host.hpp"
#include "agent/runtime/clock.hpp"
#include "base/result.hpp"

namespace bench::runner {

// A build directory with the modification time of its program, in whole seconds.
struct BuildEntry {
  std::string name;
  std::uint64_t stamp = 0;
};
// The stamp of `<dir>/cor`; nothing when it is missing, unreadable or before the epoch.
std::optional<std::uint64_t> build_stamp(const std::filesystem::path& dir);
// The stamped entries of `<cache_dir>/build`, newest first; nothing when it cannot be listed.
std::optional<std::vector<BuildEntry>> build_entries(const std::filesystem::path& cache_dir);

// Removes done jobs beyond `retain_jobs` (newest kept) or older than `retain_days`, then
// build directories beyond `keep_builds` except the running job's, each with its worktree.
// Only a failure to list the jobs is reported; removals that fail are tried again next time.
base::Status retain(host::BenchHost& host);

// Called on every idle pass. Nothing here stops a serving engine (the engine's own tool
// ends it); the idle mark is left cleared.
void release_idle_lease(host::BenchHost& host, std::optional<runtime::Clock::time_point>& idle_since);

}  // namespace bench::runner
