/*
 * Runs one retention pass over a host whose job store and cache directory are real files and
 * checks what is left on disk. Jobs are made by submitting them and then rewriting their stored
 * record, builds by creating the directories a build would leave. Each case sets up its files,
 * calls `retain` and then looks for paths, so the order of setup, pass and check matters. One case
 * makes the store impossible to list and expects the error itself.
 */
#include "agent/bench/retain.hpp"

#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace benchtest;
using msg::bench::JobState;

constexpr std::uint64_t kNow = 1'700'000'000;

// A job in `state`, last updated `age_s` before the fixture's wall clock.
msg::bench::JobId put_job(HostFixture& f, std::string_view key, JobState state, std::uint64_t age_s, char sha_hex = 'a') {
  auto s = f.submission(key);
  s.sha = sha(sha_hex);
  auto id = f.accepted(f.host->submit(node('2'), s));
  auto r = ok(f.host->store().load(id));
  // A submission yields a fresh job, so the state and the stamp are forced into the stored record
  // afterwards.
  r.state = state;
  r.updated_at_s = kNow - age_s;
  EXPECT_TRUE(f.host->store().save(r));
  return id;
}

// Makes a build and its worktree under the same 40-character name. `stamp_s` goes on the `cor`
// file, while the directories keep their real creation time.
void put_build(HostFixture& f, char sha_hex, std::int64_t stamp_s, bool with_binary = true) {
  auto name = std::string(40, sha_hex);
  auto dir = f.host->config().cache_dir / "build" / name;
  stdfs::create_directories(dir);
  stdfs::create_directories(f.host->config().cache_dir / "worktrees" / name);
  if (!with_binary) return;
  testsupport::write_file(dir / "cor", "bin");
  stdfs::last_write_time(
      dir / "cor", std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(stamp_s))));
}

bool build_left(HostFixture& f, char sha_hex) {
  auto name = std::string(40, sha_hex);
  bool build = stdfs::exists(f.host->config().cache_dir / "build" / name);
  // Both directories must share one fate: a half-removed pair fails here, whatever answer the
  // caller expects.
  EXPECT_EQ(build, stdfs::exists(f.host->config().cache_dir / "worktrees" / name)) << sha_hex;
  return build;
}

TEST(Retention, DoneJobsByCountAndAge) {
  struct Row {
    std::string name;
    std::uint32_t retain_jobs, retain_days;
    bool clock_before_epoch;
    std::vector<bool> kept;  // of: done (new), done (exactly the age limit), done (a second older), queued, running
  };
  // The limit of 7 days is 604800 s: the second job is exactly that old and passes, the third at
  // 604801 s does not. With count 1 the second job goes although its age is fine, and with count 2
  // the third goes by count alone.
  const std::vector<Row> rows = {
      {"count 0 removes every done job", 0, 7, false, {false, false, false, true, true}},
      {"the age limit is strict", 50, 7, false, {true, true, false, true, true}},
      {"count 1 keeps the newest", 1, 7, false, {true, false, false, true, true}},
      {"before the epoch only the count applies", 2, 7, true, {true, true, false, true, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bench::config::BenchConfig cfg;
    cfg.queue_depth = 10;
    cfg.retain_jobs = row.retain_jobs;
    cfg.retain_days = row.retain_days;
    HostFixture f(cfg);
    f.wall = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
    std::vector<msg::bench::JobId> ids = {
        put_job(f, "d0", JobState::Done, 10),
        put_job(f, "d1", JobState::Done, 7 * 86400),
        put_job(f, "d2", JobState::Done, 7 * 86400 + 1),
        put_job(f, "q", JobState::Queued, 30 * 86400),
        put_job(f, "r", JobState::Running, 30 * 86400),
    };
    // Moved only after the jobs exist, so that they are submitted at an ordinary time.
    if (row.clock_before_epoch) f.wall = std::chrono::system_clock::time_point(std::chrono::seconds(-1));
    ASSERT_TRUE(bench::runner::retain(*f.host));
    for (std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ(stdfs::exists(f.host->store().job_dir(ids[i])), row.kept[i]) << ids[i].str();
    // The third job goes in every row, so its key's index entry must go with it.
    EXPECT_FALSE(stdfs::exists(f.host->store().index_path(job_key("d2"))));
  }
}

TEST(Retention, OldBuildsGoWithTheirWorktreesButNotTheRunningJobs) {
  bench::config::BenchConfig cfg;
  cfg.keep_builds = 5;
  {
    HostFixture f(cfg);
    for (int i = 0; i < 7; ++i) put_build(f, static_cast<char>('a' + i), 1000 + i);
    put_build(f, '0', 0, false);  // no program: neither counted nor removed
    ASSERT_TRUE(bench::runner::retain(*f.host));
    EXPECT_FALSE(build_left(f, 'a'));
    EXPECT_FALSE(build_left(f, 'b'));
    for (char c : {'c', 'd', 'e', 'f', 'g', '0'}) EXPECT_TRUE(build_left(f, c)) << c;
  }
  {
    HostFixture f(cfg);
    for (int i = 0; i < 7; ++i) put_build(f, static_cast<char>('a' + i), 1000 + i);
    auto running = put_job(f, "r", JobState::Running, 0, 'a');
    // Build `a` is the oldest, yet the running job's commit keeps it. It takes none of the five
    // places: `c` to `g` still fill them, so `b` goes and `c` stays.
    f.host->set_running(running);
    ASSERT_TRUE(bench::runner::retain(*f.host));
    EXPECT_TRUE(build_left(f, 'a'));
    EXPECT_FALSE(build_left(f, 'b'));
    EXPECT_TRUE(build_left(f, 'c'));
  }
}

TEST(Retention, ReportsOnlyAnUnlistableStore) {
  HostFixture f;
  stdfs::remove_all(f.host->store().root);
  // A regular file where the store's directory should be makes listing fail with ENOTDIR, which is
  // 20 on Linux.
  testsupport::write_file(f.host->store().root, "");
  auto r = bench::runner::retain(*f.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alternate(),
            fmt::format("listing {}: Not a directory (os error 20)", f.host->store().root.string()));
}

}  // namespace
