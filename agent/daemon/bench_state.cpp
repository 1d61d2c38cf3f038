#include "agent/daemon/bench_state.hpp"

#include <fmt/format.h>

#include "core/io/fs.hpp"

namespace agent::daemon {

base::Result<BenchState> bench_state(const std::filesystem::path& dir) {
  auto path = dir / "bench.yaml";
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::fail(io::fs::os_error(ec).context(fmt::format("reading {}", path.string())));
  if (!std::filesystem::exists(st))
    return BenchState{fmt::format("no {} \u2014 write one to enable benchmark jobs (see docs/BENCH.md)", path.string())};
  return BenchState{
      fmt::format("benchmark jobs are not available in this build yet, so {} was not read", path.string())};
}

}  // namespace agent::daemon
