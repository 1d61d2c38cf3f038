#include "agent/bench/state.hpp"

#include "core/io/fs.hpp"

namespace bench {

base::Result<BenchState> bench_state(const std::filesystem::path& dir, io::context::HostContext* machine) {
  // A malformed file stops the start here, before anything is served; a missing one only
  // switches jobs off.
  io::fs::StdFileSystem files;
  auto loaded = BASE_TRY(::bench::config::BenchConfig::load(files, dir));
  if (auto* off = std::get_if<::bench::config::BenchConfig::Disabled>(&loaded)) return BenchState{off->reason, {}, machine};
  return BenchState{{}, std::get<::bench::config::BenchConfig>(std::move(loaded)), machine};
}

}  // namespace bench
