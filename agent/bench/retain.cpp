/*
 * Prunes finished jobs by count and age, then engine builds by count, and clears the runner's idle
 * mark. Both lists are sorted newest first, so a position at or past the limit marks an entry for
 * removal. Jobs are removed through the host's store, while builds are found by scanning the cache
 * directory. The two meet only in the running job's commit, whose build is spared.
 */
#include "agent/bench/retain.hpp"

#include <algorithm>
#include <system_error>

#include "core/io/fs.hpp"

namespace bench::runner {

namespace stdfs = std::filesystem;
using msg::bench::JobState;

std::optional<std::uint64_t> build_stamp(const stdfs::path& dir) {
  std::error_code ec;
  auto t = stdfs::last_write_time(dir / "cor", ec);
  if (ec) return std::nullopt;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(t).time_since_epoch());
  if (s.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.count());
}

std::optional<std::vector<BuildEntry>> build_entries(const stdfs::path& cache_dir) {
  std::error_code ec;
  stdfs::directory_iterator it(cache_dir / "build", ec);
  if (ec) return std::nullopt;
  std::vector<BuildEntry> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A directory without a usable stamp is left out, so it neither counts towards the builds to
    // keep nor gets removed.
    if (auto stamp = build_stamp(it->path())) out.push_back({it->path().filename().string(), *stamp});
  }
  std::stable_sort(out.begin(), out.end(), [](const BuildEntry& a, const BuildEntry& b) { return a.stamp > b.stamp; });
  return out;
}

base::Status retain(host::BenchHost& host) {
  const auto& cfg = host.config();
  auto wall = host.wall_now();
  // With a wall clock before the epoch ages mean nothing, so only the count limit applies.
  bool age_test = wall.time_since_epoch().count() >= 0;
  std::uint64_t now = job::now_s(wall);

  auto all = BASE_TRY(host.store().list());
  std::vector<job::JobRecord> done;
  for (auto& r : all)
    if (r.state == JobState::Done) done.push_back(std::move(r));
  std::stable_sort(done.begin(), done.end(),
                   [](const job::JobRecord& a, const job::JobRecord& b) { return a.updated_at_s > b.updated_at_s; });
  const std::uint64_t max_age = std::uint64_t{cfg.retain_days} * 86400;
  for (std::size_t i = 0; i < done.size(); ++i) {
    // A record stamped later than now gets age 0, where the unsigned difference would wrap to a
    // huge age. With 7 days to retain, the limit is 604800 seconds, and a job of exactly that age
    // stays.
    std::uint64_t age = now > done[i].updated_at_s ? now - done[i].updated_at_s : 0;
    if (i >= cfg.retain_jobs || (age_test && age > max_age)) {
      (void)host.store().remove(done[i]);
      host.forget_journal(done[i].id);
    }
  }

  std::optional<std::string> keep;
  if (auto id = host.running())
    if (auto r = host.store().load(*id)) keep = r->spec.sha.str();

  auto builds = build_entries(cfg.cache_dir);
  if (!builds) return {};
  // With 2 builds to keep out of five, positions 2 to 4 are removed; with fewer builds than the
  // limit the loop does not run.
  for (std::size_t i = cfg.keep_builds; i < builds->size(); ++i) {
    const auto& name = (*builds)[i].name;
    if (keep && name == *keep) continue;
    std::error_code ec;
    stdfs::remove_all(cfg.cache_dir / "build" / name, ec);
    stdfs::remove_all(cfg.cache_dir / "worktrees" / name, ec);
  }
  return {};
}

void release_idle_lease(host::BenchHost& host, std::optional<runtime::Clock::time_point>& idle_since) {
  // A serving engine runs on until the engine's own tool ends it: the lease names it only
  // by pid, which another process may hold by now, so nothing here signals it.
  (void)host;
  idle_since.reset();
}

}  // namespace bench::runner
