#include "agent/daemon/bench_state.hpp"

#include <fmt/format.h>

#include "agent/bench/config.hpp"
#include "core/io/fs.hpp"

namespace agent::daemon {

base::Result<BenchState> bench_state(const std::filesystem::path& dir) {
  // A malformed file stops the start here, before anything is served; a missing one only
  // switches jobs off.
  io::fs::StdFileSystem files;
  auto loaded = BASE_TRY(::bench::config::BenchConfig::load(files, dir));
  if (auto* off = std::get_if<::bench::config::BenchConfig::Disabled>(&loaded)) return BenchState{off->reason};
  return BenchState{fmt::format("benchmark jobs are not available in this build yet, so {} is not used",
                                (dir / "bench.yaml").string())};
}

}  // namespace agent::daemon
