/*
 * Drives the bench job runner through whole job lives with fake ports, a fake clock and a real
 * blocking pool. Submissions go into the host's store, `start` spawns the runner on the I/O
 * context, and `pump` turns that context from the test's thread until a condition holds. Progress
 * is judged by the log text caught in `said`, then by the stored records. Tests call `settle`
 * before they advance the clock or read final state, so that the runner is at rest. What recovery
 * should find must be written to the store before `start`.
 */
#include "agent/bench/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "agent/runtime/log.hpp"
#include "agent/runtime/spawn.hpp"
#include "fake_ports.hpp"
#include "host_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace benchtest;
using msg::bench::JobState;
using msg::bench_event::Outcome;

// The runner on a test-driven clock: nothing moves in time unless the test advances it, so
// every wait the runner makes shows as a pending sleeper.
struct RunnerFixture : HostFixture {
  std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
  runtime::BlockingPool pool;
  // Keeps the context from running out of work. Without it a `poll` that finds nothing outstanding
  // would stop the context, and later polls would return at once without running anything.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // Guards `said` as well; mutable so that the const readers can lock it.
  mutable std::mutex mu;
  std::string said;
  std::vector<bench::exclusive::Busy> busy;  // guarded by mu
  // Read without a lock, so it must be filled before `start`.
  std::map<std::uint32_t, std::uint64_t> live;  // pid → start ticks

  static bench::config::BenchConfig roomy() {
    bench::config::BenchConfig cfg;
    cfg.queue_depth = 10;
    return cfg;
  }
  RunnerFixture() : HostFixture(roomy()) {
    runtime::set_sink([this](std::string_view t) {
      std::lock_guard lock(mu);
      said += t;
    });
  }
  // The runner's jobs on the pool refer to its frame, which goes with the I/O context.
  ~RunnerFixture() {
    // Needs the runner to be asleep on the clock, so a test using this fixture has to call
    // `start`.
    EXPECT_TRUE(settle());
    // The sink holds `this` and must be gone before the members are.
    runtime::set_sink(nullptr);
  }

  void start() {
    bench::runner::RunnerDeps deps;
    deps.clock = clock;
    deps.blocking = &pool;
    deps.ports = ports;
    // The argument is ignored: the answer is whatever the test last put in `busy`.
    deps.busy = [this](const std::optional<std::string>&) {
      std::lock_guard lock(mu);
      return busy;
    };
    // A pid missing from `live` counts as a process that does not exist.
    deps.start_ticks = [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      auto it = live.find(pid);
      if (it == live.end()) return std::nullopt;
      return it->second;
    };
    deps.child_env = [] { return std::vector<std::pair<std::string, std::string>>{{"PATH", "/bin"}}; };
    runtime::spawn(io.get_executor(), "bench runner", bench::runner::run(host, std::move(deps)));
  }
  std::string text() const {
    std::lock_guard lock(mu);
    return said;
  }
  std::size_t count(const std::string& needle) const {
    auto t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  // Runs the runner's handlers until `done` holds; bounded.
  bool pump(const std::function<bool()>& done) {
    // 5000 rounds with a 2 ms sleep give at least ten seconds of real time. `poll` does not block,
    // and the sleep lets the pool's threads finish work whose results a later round picks up.
    for (int i = 0; i < 5000; ++i) {
      io.poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Waits until the runner sleeps on the clock with nothing running on the pool.
  bool settle() {
    // A sleeper alone is not enough, since a pool job could still be writing to the store or the
    // log.
    return pump([this] { return clock->sleepers() == 1 && pool.busy() == 0; });
  }
  // Edits the stored record directly, without going through the host, and so belongs before
  // `start`. `more` runs after the state is set and can change further fields before the save.
  void set_state(const msg::bench::JobId& id, JobState state, std::function<void(bench::job::JobRecord&)> more = {}) {
    auto r = ok(host->store().load(id));
    r.state = state;
    if (more) more(r);
    ASSERT_TRUE(host->store().save(r));
  }
};

TEST(JobRunner, AnIdleRunnerStartsASubmissionAtOnce) {
  RunnerFixture f;
  f.start();
  ASSERT_TRUE(f.settle());  // idle: waiting for a submission or the 5-second poll
  auto id = f.accepted(f.submit("k1"));
  // The clock is not advanced after the submission, so it is the submission that wakes the runner,
  // not the poll running out.
  ASSERT_TRUE(f.pump([&] { return f.count("bench: " + id.str() + " \u2192 ") == 1; })) << f.text();
  EXPECT_EQ(f.text(), "bench: " + id.str() +
                          " \u2192 Completed { exit_code: 0, verdict: Some(Verdict { kind: Pass, text: \"ok\" }), "
                          "record: Some(\".benchmarks/gate_a/r.json\"), signature: Some(\".benchmarks/gate_a/r.json.sig\") "
                          "}\n");
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(ok(f.host->store().load(id)).state, JobState::Done);
  EXPECT_EQ(f.host->running(), std::nullopt);
  EXPECT_EQ(f.ports->last_spec.env, (std::vector<std::pair<std::string, std::string>>{{"PATH", "/bin"}}));
}

TEST(JobRunner, RecoveryOrphansResumesAndSweepsBeforeTheQueue) {
  RunnerFixture f;
  auto building = f.accepted(f.submit("building"));
  f.set_state(building, JobState::Building);
  auto gone = f.accepted(f.submit("gone"));
  f.set_state(gone, JobState::Running, [](auto& r) {
    r.child_pid = 100;
    r.child_start_ticks = 5;
  });
  auto alive = f.accepted(f.submit("alive"));
  f.set_state(alive, JobState::Running, [](auto& r) {
    r.child_pid = 200;
    r.child_start_ticks = 7;
  });
  // A pid alone does not identify a child. Pid 100 was recorded with start ticks 5 but now shows
  // 6, so its job is orphaned; pid 200 still shows 7, so its job is resumed.
  f.live = {{100, 6}, {200, 7}};  // 100 is another process by now
  // A queued job whose creation a crash cut short, and a proper one.
  auto cut = f.accepted(f.submit("cut"));
  f.set_state(cut, JobState::Queued, [](auto& r) { r.created_at_s -= 10; });
  // The record stays but the key no longer leads to it, which is how the sweep's job differs from
  // `next`.
  stdfs::remove(f.host->store().index_path(job_key("cut")));
  f.host->forget_cancel(cut);
  auto next = f.accepted(f.submit("next"));

  f.start();
  ASSERT_TRUE(f.pump([&] { return f.count("bench: " + next.str() + " \u2192 ") == 1; })) << f.text();
  ASSERT_TRUE(f.settle());
  auto text = f.text();
  // Position 0 means the resuming line comes before anything else the runner says.
  EXPECT_EQ(text.find("bench: " + alive.str() + " is still running (pid 200); resuming\n"), 0u) << text;
  // The resumed job ends without an outcome line in the log; its stored record below shows that it
  // completed.
  EXPECT_EQ(f.count("bench: " + alive.str() + " \u2192"), 0u);
  EXPECT_EQ(ok(f.host->store().load(building)).outcome, (Outcome{Outcome::Orphaned{"the agent restarted mid-job"}}));
  EXPECT_EQ(ok(f.host->store().load(gone)).outcome,
            (Outcome{Outcome::Orphaned{"the agent restarted and the child was gone"}}));
  auto resumed = ok(f.host->store().load(alive));
  EXPECT_EQ(resumed.state, JobState::Done);
  ASSERT_TRUE(resumed.outcome);
  EXPECT_TRUE(std::holds_alternative<Outcome::Completed>(resumed.outcome->v));
  EXPECT_FALSE(stdfs::exists(f.host->store().job_dir(cut)));
  EXPECT_EQ(ok(f.host->store().load(next)).state, JobState::Done);
}

TEST(JobRunner, ABusyNodeHoldsTheJobAndIsLookedAtEveryThirtySeconds) {
  RunnerFixture f;
  f.busy = {bench::exclusive::Busy{bench::exclusive::Busy::Engines{{4711}}},
            bench::exclusive::Busy{bench::exclusive::Busy::ComputeApp{"4712, cor"}}};
  auto id = f.accepted(f.submit("k1"));
  f.start();
  // Both busy reasons stand in one line, joined by a semicolon.
  const std::string waits = "bench: " + id.str() + " waits \u2014 cor pid 4711; GPU compute app 4712, cor\n";
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.text(), waits);
  // One second short of the thirty, so no second look may have happened yet.
  f.clock->advance(std::chrono::seconds(29));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.count(waits), 1u);
  // A submission does not cut the wait short.
  f.wall += std::chrono::seconds(1);
  f.accepted(f.submit("k2"));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.count(waits), 1u);
  // 29 and 1 make the full thirty seconds, and the second look prints the same line again.
  f.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.pump([&] { return f.count(waits) == 2; }));
  {
    std::lock_guard lock(f.mu);
    f.busy.clear();
  }
  // The runner must be asleep again before the clock moves. A sleep that began after the advance
  // would still have its full thirty seconds to wait.
  ASSERT_TRUE(f.settle());
  f.clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(f.pump([&] { return f.count("bench: " + id.str() + " \u2192 ") == 1; })) << f.text();
  EXPECT_EQ(ok(f.host->store().load(id)).state, JobState::Done);
}

TEST(JobRunner, AnUnopenableJournalBacksOffAndKeepsTheJobQueued) {
  RunnerFixture f;
  auto id = f.accepted(f.submit("k1"));
  f.host->forget_cancel(id);  // as after a restart: the journal is opened afresh
  auto file = f.host->store().journal_path(id);
  stdfs::remove(file);
  // A directory at the journal's path makes opening it as a file fail.
  stdfs::create_directories(file);
  f.start();
  const std::string line = "bench: " + id.str() + ": cannot open its journal: ";
  // The runner may first sleep on the clock before its try: wait for the try's line, then
  // for the back-off's sleep.
  ASSERT_TRUE(f.pump([&] { return f.count(line) == 1; })) << f.text();
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.count(line), 1u) << f.text();
  EXPECT_EQ(f.host->running(), std::nullopt);
  EXPECT_EQ(ok(f.host->store().load(id)).state, JobState::Queued);
  // The back-off is five seconds: one advance brings exactly one more failed try.
  f.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.pump([&] { return f.count(line) == 2; }));
  // With the obstacle gone, the job that stayed queued goes through on its next try.
  stdfs::remove(file);
  ASSERT_TRUE(f.settle());
  f.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.pump([&] { return f.count("bench: " + id.str() + " \u2192 ") == 1; })) << f.text();
  EXPECT_TRUE(f.ports->seen().size() > 0);
}

TEST(JobRunner, AMachineErrorOrAFailedWorkerIsReportedAndTheNextJobStartsAtOnce) {
  RunnerFixture f;
  auto broken = f.accepted(f.submit("a"));
  // The clock moves between submissions because the hooks below count on the jobs being taken in
  // this order.
  f.wall += std::chrono::seconds(1);
  auto panics = f.accepted(f.submit("b"));
  f.wall += std::chrono::seconds(1);
  auto fine = f.accepted(f.submit("c"));
  std::atomic<int> spawned{0};
  f.ports->on_spawn = [&](const ChildSpec&) -> base::Result<Spawned> {
    // The first spawn is `broken`'s. A non-empty directory in place of its `job.json` makes the
    // rename that saves the record fail.
    if (spawned++ == 0) {
      auto json = f.host->store().job_dir(broken) / "job.json";
      stdfs::remove(json);
      stdfs::create_directories(json / "in-the-way");
    }
    return Spawned{1, 2};
  };
  f.ports->on_has_commit = [&](int nth) -> base::Result<bool> {
    // The call numbered 1 is made for the second job, `panics`. The exception must end only that
    // job's worker, not the runner.
    if (nth == 1) throw std::runtime_error("the fake ports gave up");
    return true;
  };
  f.start();
  // Time never advances here, so neither failure may cost a back-off before the next job.
  ASSERT_TRUE(f.pump([&] { return f.count("bench: " + fine.str() + " \u2192 ") == 1; })) << f.text();
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.count("bench: " + broken.str() + ": could not record its outcome: renaming into "), 1u) << f.text();
  EXPECT_EQ(f.count("bench: " + panics.str() + ": worker panicked: the fake ports gave up\n"), 1u) << f.text();
  // A worker that threw leaves the record in the state it had reached, without an outcome.
  EXPECT_EQ(ok(f.host->store().load(panics)).state, JobState::Preparing);
  EXPECT_EQ(f.ports->killed.size(), 1u);
  EXPECT_EQ(f.host->running(), std::nullopt);
}

TEST(JobRunner, AJobCancelledWhileQueuedNeverRuns) {
  RunnerFixture f;
  auto first = f.accepted(f.submit("a"));
  f.wall += std::chrono::seconds(1);
  auto second = f.accepted(f.submit("b"));
  // Cancelled before the runner exists, so the runner first meets this job as already finished and
  // must pass over it without a word in the log.
  f.host->cancel(first);
  f.start();
  ASSERT_TRUE(f.pump([&] { return f.count("bench: " + second.str() + " \u2192 ") == 1; })) << f.text();
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.count("bench: " + first.str()), 0u);
  auto calls = f.ports->seen();
  // The single spawn belongs to the second job.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "spawn"), 1);
  EXPECT_EQ(ok(f.host->store().load(first)).outcome, (Outcome{Outcome::Cancelled{f.self}}));
}

}  // namespace
