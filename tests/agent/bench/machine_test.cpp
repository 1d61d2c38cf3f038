#include "agent/bench/machine.hpp"

#include <gtest/gtest.h>

#include "machine_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace benchtest;
using bench::machine::JobContext;
using msg::bench::JobState;
using msg::bench_event::EventKind;
using msg::bench_event::Outcome;
using msg::bench_event::Verdict;
using msg::bench_event::VerdictKind;
using bench::ports::WaitEnd;

Outcome failed(JobState stage, std::string reason) { return Outcome{Outcome::Failed{stage, std::move(reason)}}; }

// One row per way a job can end, with the events it journals.
TEST(JobMachine, EveryEnding) {
  const Outcome pass{Outcome::Completed{0, Verdict{VerdictKind::Pass, "ok"}, ".benchmarks/gate_a/r.json",
                                        ".benchmarks/gate_a/r.json.sig"}};
  const std::vector<std::string> full = {"queued", "preparing", "build",    "built",    "running", "log",
                                         "verdict", "artifact", "artifact", "done"};
  struct Row {
    std::string name;
    std::function<void(MachineFixture&)> setup;
    std::function<Outcome(MachineFixture&)> want;
    std::vector<std::string> events;
    bool allow_unpublished = false;
  };
  auto same = [](Outcome o) { return [o](MachineFixture&) { return o; }; };
  auto cancelled = [](MachineFixture& f) { return Outcome{Outcome::Cancelled{f.self}}; };
  const std::vector<Row> rows = {
      {"completed with a record and its signature", [](MachineFixture&) {}, same(pass), full},
      {"commit check fails",
       [](MachineFixture& f) { f.ports->on_has_commit = [](int) -> base::Result<bool> { return base::fail(boom("x")); }; },
       same(failed(JobState::Preparing, "git failed: x")), {"queued", "done"}},
      {"fetch fails",
       [](MachineFixture& f) {
         f.ports->on_has_commit = [](int) { return false; };
         f.ports->on_fetch = []() -> base::Status { return base::fail(boom("net")); };
       },
       same(failed(JobState::Preparing, "fetch failed: git failed: net")), {"queued", "done"}},
      {"commit missing after the fetch",
       [](MachineFixture& f) { f.ports->on_has_commit = [](int) { return false; }; },
       same(failed(JobState::Preparing, "commit " + kSha + " is not on the remote")), {"queued", "done"}},
      {"commit present only after the fetch",
       [](MachineFixture& f) { f.ports->on_has_commit = [](int nth) { return nth > 0; }; }, same(pass), full},
      {"commit not published",
       [](MachineFixture& f) { f.ports->on_published = [] { return false; }; },
       same(failed(JobState::Preparing, "commit " + kSha +
                                            " is not reachable from the trusted remote; push it first (or set "
                                            "allow_unpublished_shas on this node)")),
       {"queued", "done"}},
      {"unpublished but allowed",
       [](MachineFixture& f) { f.ports->on_published = []() -> base::Result<bool> { return base::fail(boom("never asked")); }; },
       same(pass), full, true},
      {"worktree fails",
       [](MachineFixture& f) {
         f.ports->on_worktree = []() -> base::Result<stdfs::path> { return base::fail(boom("locked")); };
       },
       same(failed(JobState::Preparing, "worktree: git failed: locked")), {"queued", "preparing", "done"}},
      {"cancelled while the worktree is made",
       [](MachineFixture& f) {
         f.ports->on_worktree = [&f]() -> base::Result<stdfs::path> {
           f.cancel->store(true);
           return stdfs::path("/wt");
         };
       },
       cancelled, {"queued", "preparing", "done"}},
      {"cache lookup fails",
       [](MachineFixture& f) {
         f.ports->on_cached = []() -> base::Result<bench::ports::CachedBinary> { return base::fail(boom("io")); };
       },
       same(failed(JobState::Building, "git failed: io")), {"queued", "preparing", "done"}},
      {"build fails",
       [](MachineFixture& f) {
         f.ports->on_build = [](const bench::ports::CancelFlag&) -> base::Result<bench::ports::Built> {
           return base::fail(base::Error("cargo build failed"));
         };
       },
       same(failed(JobState::Building, "cargo build failed")), {"queued", "preparing", "build", "done"}},
      {"build aborted by a cancel",
       [](MachineFixture& f) {
         f.ports->on_build = [&f](const bench::ports::CancelFlag&) -> base::Result<bench::ports::Built> {
           f.cancel->store(true);
           return base::fail(base::Error("the build was stopped"));
         };
       },
       cancelled, {"queued", "preparing", "build", "done"}},
      {"cancelled after the build",
       [](MachineFixture& f) {
         f.ports->on_build = [&f](const bench::ports::CancelFlag&) {
           f.cancel->store(true);
           return bench::ports::Built{"/cor", std::string(64, 'b'), 1};
         };
       },
       cancelled, {"queued", "preparing", "build", "built", "done"}},
      {"recipes fail",
       [](MachineFixture& f) { f.ports->on_recipes = []() -> base::Result<bool> { return base::fail(boom("sync")); }; },
       same(failed(JobState::Building, "recipes: git failed: sync")), {"queued", "preparing", "build", "built", "done"}},
      {"gate list fails",
       [](MachineFixture& f) {
         f.ports->on_gates = []() -> base::Result<std::vector<std::string>> {
           return base::fail(base::Error("benchmark list named no benchmarks"));
         };
       },
       same(failed(JobState::Building, "benchmark list named no benchmarks")),
       {"queued", "preparing", "build", "built", "done"}},
      {"gate unknown",
       [](MachineFixture& f) { f.ports->on_gates = [] { return std::vector<std::string>{"x", "gate_b"}; }; },
       same(failed(JobState::Building, "gate gate_a is unknown to the binary at aaaaaaaaaa; it knows: x, gate_b")),
       {"queued", "preparing", "build", "built", "done"}},
      {"parameters refused",
       [](MachineFixture& f) {
         f.ports->on_bad_params = [](const std::vector<std::string>&) { return std::vector<std::string>{"b", "c"}; };
       },
       same(failed(JobState::Building, "params not accepted by gate_a: b, c")),
       {"queued", "preparing", "build", "built", "done"}},
      {"record snapshot fails",
       [](MachineFixture& f) {
         f.ports->on_record_state = []() -> base::Result<bench::ports::Snapshot> { return base::fail(boom("dir")); };
       },
       same(failed(JobState::Running, "reading the record dir: git failed: dir")),
       {"queued", "preparing", "build", "built", "done"}},
      {"spawn fails",
       [](MachineFixture& f) {
         f.ports->on_spawn = [](const ChildSpec&) -> base::Result<Spawned> {
           return base::fail(base::Error("No such file or directory (os error 2)").context("spawning /cor"));
         };
       },
       same(failed(JobState::Running, "spawn: spawning /cor: No such file or directory (os error 2)")),
       {"queued", "preparing", "build", "built", "done"}},
      {"watching fails",
       [](MachineFixture& f) {
         f.ports->on_wait = [](const ChildSpec&, const bench::ports::CancelFlag&,
                               const bench::ports::OnEvent&) -> base::Result<WaitEnd> {
           return base::fail(base::Error("waitpid failed"));
         };
       },
       same(failed(JobState::Running, "waitpid failed")), {"queued", "preparing", "build", "built", "running", "done"}},
      {"a run event cannot be journaled",
       [](MachineFixture& f) {
         f.ports->on_wait = [&f](const ChildSpec&, const bench::ports::CancelFlag&,
                                 const bench::ports::OnEvent& on_event) -> base::Result<WaitEnd> {
           // The journal's file is briefly a directory, as good as a full or failing disk.
           const auto path = f.host->store().journal_path(f.id);
           stdfs::rename(path, path.string() + ".away");
           stdfs::create_directory(path);
           on_event(bench::ports::EventKind{bench::ports::EventKind::Log{msg::bench_event::LogStream::Run, {"lost"}}});
           stdfs::remove(path);
           stdfs::rename(path.string() + ".away", path);
           return WaitEnd{WaitEnd::Exited{0, Verdict{VerdictKind::Pass, "ok"}}};
         };
       },
       [](MachineFixture& f) {
         return failed(JobState::Running, "cannot journal the run's events: opening " +
                                              f.host->store().journal_path(f.id).string() +
                                              ": Is a directory (os error 21)");
       },
       {"queued", "preparing", "build", "built", "running", "done"}},
      {"stalled",
       [](MachineFixture& f) {
         f.ports->on_wait = [](const ChildSpec&, const bench::ports::CancelFlag&, const bench::ports::OnEvent&) {
           return WaitEnd{WaitEnd::Stalled{61}};
         };
       },
       same(Outcome{Outcome::TimedOut{JobState::Running, 61}}),
       {"queued", "preparing", "build", "built", "running", "done"}},
      {"over its run limit",
       [](MachineFixture& f) {
         f.ports->on_wait = [](const ChildSpec&, const bench::ports::CancelFlag&, const bench::ports::OnEvent&) {
           return WaitEnd{WaitEnd::TimedOut{10801}};
         };
       },
       same(Outcome{Outcome::TimedOut{JobState::Running, 10801}}),
       {"queued", "preparing", "build", "built", "running", "done"}},
      {"cancelled while running",
       [](MachineFixture& f) {
         f.ports->on_wait = [](const ChildSpec&, const bench::ports::CancelFlag&, const bench::ports::OnEvent&) {
           return WaitEnd{WaitEnd::Cancelled{}};
         };
       },
       cancelled, {"queued", "preparing", "build", "built", "running", "done"}},
      {"exit 0 without a record",
       [](MachineFixture& f) { f.ports->on_collect = [] { return std::vector<ArtifactMeta>{}; }; },
       same(failed(JobState::Collecting, "the child exited 0 but wrote no gate record")),
       {"queued", "preparing", "build", "built", "running", "log", "verdict", "done"}},
      {"exit 2 without a record",
       [](MachineFixture& f) {
         f.ports->on_wait = [](const ChildSpec&, const bench::ports::CancelFlag&, const bench::ports::OnEvent&) {
           return WaitEnd{WaitEnd::Exited{2, std::nullopt}};
         };
         f.ports->on_collect = [] { return std::vector<ArtifactMeta>{}; };
       },
       same(Outcome{Outcome::Completed{2, std::nullopt, std::nullopt, std::nullopt}}),
       {"queued", "preparing", "build", "built", "running", "done"}},
      {"collection fails",
       [](MachineFixture& f) {
         f.ports->on_collect = []() -> base::Result<std::vector<ArtifactMeta>> { return base::fail(boom("copy")); };
       },
       same(failed(JobState::Collecting, "git failed: copy")),
       {"queued", "preparing", "build", "built", "running", "log", "verdict", "done"}},
      {"cancelled before the first step", [](MachineFixture& f) { f.cancel->store(true); }, cancelled,
       {"queued", "done"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MachineFixture f;
    row.setup(f);
    auto cx = f.context(row.allow_unpublished);
    auto got = bench::machine::run(cx, f.record());
    ASSERT_TRUE(got) << got.error().alternate();
    EXPECT_EQ(*got, row.want(f));
    EXPECT_EQ(f.events(), row.events);
    auto r = f.record();
    EXPECT_EQ(r.state, JobState::Done);
    EXPECT_EQ(r.outcome, row.want(f));
    EXPECT_EQ(r.child_pid, std::nullopt);
    EXPECT_EQ(r.seq_high, row.events.size());
  }
}

TEST(JobMachine, JournalsAndSavesEachStepOfACompletedRun) {
  MachineFixture f({{"b", "2"}, {"a", "1"}});
  f.ports->clock_ms = 1'700'000'123'456;
  std::vector<JobState> seen_at_collect;
  f.ports->on_collect = [&f, &seen_at_collect] {
    seen_at_collect.push_back(f.record().state);
    return std::vector<ArtifactMeta>{record_meta("r.json")};
  };
  f.ports->on_has_commit = [](int nth) { return nth > 0; };
  auto cx = f.context();
  ASSERT_TRUE(bench::machine::run(cx, f.record()));
  EXPECT_EQ(f.ports->seen(), (std::vector<std::string>{"has_commit", "fetch", "has_commit", "published", "worktree",
                                                       "cached_binary", "build", "ensure_recipes", "known_gates",
                                                       "bad_params", "record_state", "spawn", "wait", "collect"}));
  EXPECT_EQ(f.event<EventKind::Preparing>(2), (EventKind::Preparing{ok(msg::bench::Sha::parse(kSha)), true}));
  EXPECT_EQ(f.event<EventKind::Build>(3), (EventKind::Build{false, "no build for this commit"}));
  EXPECT_EQ(f.event<EventKind::Built>(4), (EventKind::Built{std::string(64, 'b'), false, 7}));
  auto running = f.event<EventKind::Running>(5);
  EXPECT_EQ(running.pid, 4242u);
  EXPECT_EQ(running.argv, f.ports->last_spec.argv);
  EXPECT_EQ(seen_at_collect, std::vector{JobState::Collecting});
  const auto& spec = f.ports->last_spec;
  EXPECT_EQ(spec.cwd, "/wt/aaaa");
  EXPECT_EQ(spec.log, f.host->store().child_log_path(f.id));
  EXPECT_EQ(spec.stall, std::chrono::seconds(60));
  EXPECT_EQ(spec.max_run, std::chrono::seconds(10800));
  EXPECT_EQ(spec.env, (std::vector<std::pair<std::string, std::string>>{{"PATH", "/bin"}}));
  auto r = f.record();
  EXPECT_EQ(r.binary_sha256, std::string(64, 'b'));
  EXPECT_EQ(r.records_before, (std::map<std::string, std::uint64_t>{{"old.json", 5}}));
  EXPECT_EQ(r.updated_at_s, 1'700'000'123u);
  EXPECT_EQ(ok(ok(f.host->journal(f.id)).replay(1)).back().at_ms, 1'700'000'123'456u);
}

TEST(JobMachine, ACacheHitSkipsTheBuild) {
  MachineFixture f;
  f.ports->on_cached = [] { return bench::ports::CachedBinary{bench::ports::CacheHit{"/b/cor", std::string(64, 'c')}}; };
  auto cx = f.context();
  ASSERT_TRUE(bench::machine::run(cx, f.record()));
  EXPECT_EQ(f.event<EventKind::Build>(3), (EventKind::Build{true, "cache hit for aaaaaaaaaa"}));
  EXPECT_EQ(f.event<EventKind::Built>(4), (EventKind::Built{std::string(64, 'c'), true, 0}));
  auto calls = f.ports->seen();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "build"), 0);
  EXPECT_EQ(f.ports->last_spec.argv.at(0), "/b/cor");
}

TEST(JobMachine, ChildCommandLine) {
  bench::job::JobSpec spec{ok(msg::bench::Sha::parse(kSha)), gate(), {{"b", "2"}, {"a", "1"}}, "ckpt/1", 60};
  EXPECT_EQ(bench::machine::child_argv("/c/cor", spec, "box-a", true, 99),
            (std::vector<std::string>{"/c/cor", "benchmark", "run", "gate_a", "--pull-request-gate", "--hardware",
                                      "box-a", "--yes", "--serve-reuse", "--serve-lease-owner", "99",
                                      "--checkpoint", "ckpt/1", "--param", "a=1", "--param", "b=2"}));
  spec.checkpoint.reset();
  EXPECT_EQ(bench::machine::child_argv("/c/cor", spec, "box-a", false, 99),
            (std::vector<std::string>{"/c/cor", "benchmark", "run", "gate_a", "--pull-request-gate", "--hardware",
                                      "box-a", "--yes", "--param", "a=1", "--param", "b=2"}));
}

// A child that was started but could not be recorded is killed through the ports, and the
// record stays as last saved for the next start's recovery.
TEST(JobMachine, AChildThatCannotBeRecordedIsKilled) {
  struct Row {
    std::string name;
    std::function<void(MachineFixture&)> break_it;
    JobState left;
  };
  const std::vector<Row> rows = {
      {"saving the running state fails",
       [](MachineFixture& f) {
         auto file = f.host->store().job_dir(f.id) / "job.json";
         stdfs::remove(file);
         stdfs::create_directories(file / "in-the-way");
       },
       JobState::Building},
      {"journaling the running event fails",
       [](MachineFixture& f) {
         auto file = f.host->store().journal_path(f.id);
         stdfs::remove(file);
         stdfs::create_directories(file);
       },
       JobState::Running},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MachineFixture f;
    bench::job::JobRecord before_spawn = f.record();
    f.ports->on_spawn = [&](const ChildSpec&) -> base::Result<Spawned> {
      before_spawn = f.record();
      row.break_it(f);
      return Spawned{777, 4242};
    };
    auto cx = f.context();
    auto got = bench::machine::run(cx, f.record());
    ASSERT_FALSE(got);
    EXPECT_EQ(f.ports->killed, (std::vector{Spawned{777, 4242}}));
    auto calls = f.ports->seen();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "wait"), 0);
    if (row.left == JobState::Building) {
      EXPECT_EQ(before_spawn.state, JobState::Building);
    } else {
      auto r = f.record();
      EXPECT_EQ(r.state, JobState::Running);
      EXPECT_EQ(r.child_pid, 4242u);
    }
  }
}

}  // namespace
