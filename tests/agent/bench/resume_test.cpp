// The job machine after an agent restart: re-attaching to a live child, and orphaning.

#include <gtest/gtest.h>

#include "machine_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace benchtest;
using bench::ports::WaitEnd;
using msg::bench::JobState;
using msg::bench_event::Outcome;

TEST(JobMachineResume, ResumedJobs) {
  {
    MachineFixture f;
    auto cx = f.context();
    auto got = bench::machine::resume::resume_running(cx, f.record());
    EXPECT_EQ(ok(std::move(got)), (Outcome{Outcome::Orphaned{"no child recorded"}}));
  }
  {
    MachineFixture f;
    auto r = f.record();
    r.state = JobState::Running;
    r.child_pid = 4242;
    r.child_start_ticks = 777;
    ASSERT_TRUE(f.host->store().save(r));
    f.ports->on_worktree = []() -> base::Result<stdfs::path> { return base::fail(boom("gone")); };
    auto cx = f.context();
    EXPECT_EQ(ok(bench::machine::resume::resume_running(cx, r)),
              (Outcome{Outcome::Orphaned{"worktree: git failed: gone"}}));
  }
  {
    // Exit 0 without a record completes a resumed job; the log continues after the three
    // lines the journal holds.
    MachineFixture f;
    auto r = f.record();
    r.state = JobState::Running;
    r.child_pid = 4242;
    r.child_start_ticks = 777;
    r.records_before = {{"before.json", 1}};
    ASSERT_TRUE(f.host->store().save(r));
    auto journal = ok(f.host->journal(f.id));
    using msg::bench_event::LogStream;
    ASSERT_TRUE(journal.append(EventKind{EventKind::Log{LogStream::Run, {"one", "two"}}}, 1));
    ASSERT_TRUE(journal.append(EventKind{EventKind::Log{LogStream::Build, {"cargo"}}}, 1));
    ASSERT_TRUE(journal.append(EventKind{EventKind::Log{LogStream::Run, {"three"}}}, 1));
    testsupport::write_file(f.host->store().child_log_path(f.id), "one\ntwo\nthree\nfour\nfiv");
    f.ports->on_wait = [](const ChildSpec&, const bench::ports::CancelFlag&, const bench::ports::OnEvent&) {
      return WaitEnd{WaitEnd::Exited{0, std::nullopt}};
    };
    f.ports->on_collect = [] { return std::vector<ArtifactMeta>{}; };
    auto cx = f.context();
    EXPECT_EQ(ok(bench::machine::resume::resume_running(cx, r)),
              (Outcome{Outcome::Completed{0, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(f.ports->last_spec.log_offset, 14u);
    EXPECT_TRUE(f.ports->last_spec.argv.empty());
    EXPECT_EQ(f.ports->seen(), (std::vector<std::string>{"worktree", "wait", "collect"}));
  }
}

TEST(JobMachineResume, LogOffsets) {
  testsupport::TempDir tmp;
  auto log = tmp / "child.log";
  testsupport::write_file(log, "a\nbb\n\nccc");
  EXPECT_EQ(bench::machine::resume::offset_after_lines(log, 0), 0u);
  EXPECT_EQ(bench::machine::resume::offset_after_lines(log, 1), 2u);
  EXPECT_EQ(bench::machine::resume::offset_after_lines(log, 3), 6u);
  EXPECT_EQ(bench::machine::resume::offset_after_lines(log, 9), 6u);  // the log was cut shorter
  EXPECT_EQ(bench::machine::resume::offset_after_lines(tmp / "missing", 3), 0u);
}

TEST(JobMachineResume, OrphaningAndItsError) {
  MachineFixture f;
  auto cx = f.context();
  ASSERT_TRUE(bench::machine::resume::orphan(cx, f.record(), "the agent restarted mid-job"));
  EXPECT_EQ(f.record().outcome, (Outcome{Outcome::Orphaned{"the agent restarted mid-job"}}));

  MachineFixture g;
  auto file = g.host->store().journal_path(g.id);
  stdfs::remove(file);
  stdfs::create_directories(file);
  auto gx = g.context();
  auto err = bench::machine::resume::orphan(gx, g.record(), "x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().alternate().rfind("recording an orphaned job: opening " + file.string(), 0), 0u)
      << err.error().alternate();
}

}  // namespace
