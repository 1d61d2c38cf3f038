// Tasks and threads of the runtime: a task that throws is reported and the rest run on;
// blocking jobs stay off the I/O workers and have time limits; shutdown does not wait for a
// wedged job and frees the tasks awaiting one; the interrupt handler lives only while it is
// awaited.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/blocking.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/interrupt.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;

namespace {

TEST(Spawn, ATaskThatThrowsIsReportedByNameAndTheRuntimeRunsOn) {
  Runtime rt(2);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> reports;
  auto report = [&](std::string_view task, std::string_view what) {
    std::lock_guard lock(mu);
    reports.emplace_back(task, what);
  };
  std::promise<void> done;
  runtime::spawn(rt.executor(), "boom", []() -> Task<> {
    throw std::runtime_error("it broke");
    co_return;
  }(), report);
  runtime::spawn(rt.executor(), "odd", []() -> Task<> {
    throw 7;
    co_return;
  }(), report);
  // The promise goes in as a parameter: a coroutine keeps its parameters in its frame, while
  // a lambda's captures die with the closure at the end of this statement.
  runtime::spawn(rt.executor(), "fine", [](std::promise<void>& finished) -> Task<> {
    finished.set_value();
    co_return;
  }(done), report);
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 5; }()), 5);
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(mu);
    if (reports.size() == 2) break;
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mu);
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"boom", "it broke"}, {"odd", "unknown exception"}}));
}

TEST(BlockingPool, JobsRunOffTheWorkersAndTheirResultOrExceptionComesBack) {
  Runtime rt(2);
  auto ex = rt.executor();
  auto on_worker = rt.block_on(rt.blocking().run([&] {
    return ex.target<runtime::asio::io_context::executor_type>()->running_in_this_thread();
  }));
  EXPECT_FALSE(on_worker);
  EXPECT_EQ(rt.block_on(rt.blocking().run([] { return std::string("done"); })), "done");
  EXPECT_THROW(rt.block_on(rt.blocking().run([]() -> int { throw std::runtime_error("disk"); })), std::runtime_error);
}

// The bounded form keeps a result that can only be moved, and folds the job's exception
// into the error naming the work.
TEST(BlockingPool, ABoundedJobGivesItsResultOrItsExceptionAsTheError) {
  Runtime rt(2);
  runtime::StdClock clock;
  auto made = rt.block_on(rt.blocking().run_for(clock, "the job", 10s, [] { return std::make_unique<int>(7); }));
  ASSERT_TRUE(made.ok());
  ASSERT_NE(*made, nullptr);
  EXPECT_EQ(**made, 7);
  auto broke = rt.block_on(
      rt.blocking().run_for(clock, "reading the journal", 10s, []() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(broke.ok());
  EXPECT_EQ(broke.error().message(), "reading the journal failed: disk gone");
  auto nothing = rt.block_on(rt.blocking().run_for(clock, "the job", 10s, [] {}));
  EXPECT_TRUE(nothing.ok());
}

// Signals when the job's closure is destroyed, which the pool does after the job's answer.
struct JobEnd {
  explicit JobEnd(std::shared_ptr<std::promise<void>> e) : ended(std::move(e)) {}
  JobEnd(const JobEnd&) = delete;
  ~JobEnd() { ended->set_value(); }
  std::shared_ptr<std::promise<void>> ended;
};

TEST(BlockingPool, AJobPastItsLimitGivesATimeoutAndShutdownDoesNotWaitForIt) {
  auto rt = std::make_unique<Runtime>(2);
  auto release = std::make_shared<std::promise<void>>();
  auto wedged = release->get_future().share();
  auto end = std::make_shared<std::promise<void>>();
  auto ended = end->get_future();
  runtime::StdClock clock;
  auto r = rt->block_on(rt->blocking().run_for(clock, "`docker info`", 50ms, [wedged, guard = std::make_shared<JobEnd>(end)] {
    wedged.wait();
    return 1;
  }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`docker info` did not finish within 50 ms");
  EXPECT_EQ(rt->blocking().busy(), 1u);
  auto started = std::chrono::steady_clock::now();
  rt->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  rt.reset();
  // The job answers after its waiter gave up and the runtime went: the answer goes nowhere.
  release->set_value();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// The clock stands still, so a throwing job that came back did so before its limit of an
// hour; were its exception lost in the race, only the test's own advance would free it.
TEST(BlockingPool, RunForGivesAJobsValueItsExceptionAtOnceAndATimeoutAtItsLimit) {
  Runtime rt(2);
  runtime::FakeClock clock;
  const auto t0 = clock.now();
  auto value = rt.block_on(rt.blocking().run_for(clock, "reading job.json", 1h, [] { return std::string("done"); }));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "done");
  EXPECT_TRUE(rt.block_on(rt.blocking().run_for(clock, "writing peers.json", 1h, [] {})).ok());

  struct Case {
    std::function<int()> job;
    std::string error;
  };
  const std::vector<Case> throwing{
      {[]() -> int { throw std::runtime_error("disk full"); }, "writing peers.json failed: disk full"},
      {[]() -> int { throw 7; }, "writing peers.json failed: an unknown exception"},
  };
  for (const auto& c : throwing) {
    auto answer = std::async(std::launch::async, [&] {
      return rt.block_on(rt.blocking().run_for(clock, "writing peers.json", 1h, c.job));
    });
    bool in_time = answer.wait_for(10s) == std::future_status::ready;
    if (!in_time) clock.advance(1h);
    auto r = answer.get();
    EXPECT_TRUE(in_time) << "the job's exception waited for the limit: " << c.error;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(clock.now(), t0);

  // A job past its limit: the deadline's sleep is the clock's only sleeper.
  auto release = std::make_shared<std::promise<void>>();
  auto held = release->get_future().share();
  std::thread mover([&] {
    for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    clock.advance(5s);
  });
  auto slow = rt.block_on(rt.blocking().run_for(clock, "`nvidia-smi`", 5s, [held] {
    held.wait();
    return 1;
  }));
  mover.join();
  release->set_value();
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "`nvidia-smi` did not finish within 5 s");
}

// Counts the frames it lives in as they go: a coroutine keeps its parameters in its frame.
struct FrameMark {
  std::shared_ptr<std::atomic<int>> freed;
  FrameMark(FrameMark&&) = default;
  explicit FrameMark(std::shared_ptr<std::atomic<int>> f) : freed(std::move(f)) {}
  ~FrameMark() {
    if (freed) ++*freed;
  }
};

TEST(BlockingPool, StoppingTheRuntimeFreesTasksAwaitingJobsAndTheJobsEndLaterTouchingNothing) {
  auto rt = std::make_unique<Runtime>(2, runtime::PoolOptions{2, 10s});
  runtime::StdClock clock;
  auto freed = std::make_shared<std::atomic<int>>(0);
  auto resumed = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::promise<void>>();
  auto held = release->get_future().share();
  auto starts = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<void>> ended;
  // A job that waits for the release; its start is told apart from its queueing.
  auto make_job = [&] {
    auto end = std::make_shared<std::promise<void>>();
    ended.push_back(end->get_future());
    return [starts, held, guard = std::make_shared<JobEnd>(end)] {
      ++*starts;
      held.wait();
      return 7;
    };
  };
  // Two jobs take both pool threads; the third stays queued, whichever task came last to the
  // pool (the tasks run side by side). One task awaits through a deadline.
  for (int i = 0; i < 3; ++i) {
    auto job = make_job();
    auto waits = [](FrameMark, runtime::BlockingPool& pool, runtime::Clock& clock, decltype(job) job, bool limited,
                    std::shared_ptr<std::atomic<int>> resumed) -> Task<> {
      if (limited) {
        auto r = co_await pool.run_for(clock, "the job", 1h, std::move(job));
        (void)r;
      } else {
        (void)co_await pool.run(std::move(job));
      }
      ++*resumed;
    };
    runtime::spawn(rt->executor(), "waits", waits(FrameMark(freed), rt->blocking(), clock, std::move(job), i == 1, resumed));
  }
  for (int i = 0; i < 10000 && (starts->load() < 2 || rt->blocking().busy() < 3); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(starts->load(), 2);
  ASSERT_EQ(rt->blocking().busy(), 3u);

  rt->shutdown();
  EXPECT_EQ(freed->load(), 3);
  rt.reset();

  // The running jobs now answer a runtime that is gone; the queued one, whose task is gone,
  // is dropped unrun.
  release->set_value();
  for (auto& e : ended) ASSERT_EQ(e.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(starts->load(), 2);
  EXPECT_EQ(resumed->load(), 0);
}

// Every step of a task resumes on the thread it started on, whatever woke it (a timer, a
// wake-up from another thread, a pool job's end): a step never hands the task to another
// worker. Tasks started one after another land on the workers in turn.
TEST(Runtime, ATaskStaysOnItsWorkerAndTasksTakeTheWorkersInTurn) {
  Runtime rt(4);
  runtime::StdClock clock;
  auto steps = [](runtime::BlockingPool& pool, runtime::Clock& clock) -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    auto ex = co_await runtime::asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) {
      co_await clock.sleep_for(1ms);
      seen.push_back(std::this_thread::get_id());
      auto wake = std::make_shared<runtime::Signal>(ex);
      std::thread([wake] { wake->notify(); }).detach();
      co_await wake->wait();
      seen.push_back(std::this_thread::get_id());
      auto job = pool.run([] { return 1; });
      (void)co_await std::move(job);
      seen.push_back(std::this_thread::get_id());
    }
    co_return seen;
  };
  auto seen = rt.block_on(steps(rt.blocking(), clock));
  ASSERT_EQ(seen.size(), 61u);
  for (const auto& id : seen) EXPECT_EQ(id, seen.front());

  auto where = [](std::shared_ptr<std::promise<std::thread::id>> at) -> Task<> {
    at->set_value(std::this_thread::get_id());
    co_return;
  };
  auto worker = rt.executor();
  std::vector<std::thread::id> homes;
  for (int i = 0; i < 4; ++i) {
    auto at = std::make_shared<std::promise<std::thread::id>>();
    auto id = at->get_future();
    runtime::spawn(runtime::next_worker(worker), "where", where(at));
    ASSERT_EQ(id.wait_for(10s), std::future_status::ready);
    homes.push_back(id.get());
  }
  std::sort(homes.begin(), homes.end());
  EXPECT_EQ(std::unique(homes.begin(), homes.end()), homes.end()) << "two of four tasks on one worker";

  // An executor of no runtime's is its own next worker.
  runtime::asio::io_context plain;
  runtime::Executor alone = plain.get_executor();
  EXPECT_TRUE(runtime::next_worker(alone) == alone);
}

// A burst queues past the ceiling rather than growing the pool, and every job of it runs.
TEST(BlockingPool, ABurstQueuesPastTheCeilingAndAllOfItRuns) {
  runtime::BlockingPool pool(runtime::PoolOptions{4, 10s});
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 40; ++i)
    pool.submit([started, finished, open] {
      ++*started;
      open.wait();
      ++*finished;
    });
  for (int i = 0; i < 5000 && started->load() < 4; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started->load(), 4);
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_EQ(pool.busy(), 40u);
  gate->set_value();
  for (int i = 0; i < 10000 && finished->load() < 40; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished->load(), 40);
  EXPECT_LE(pool.threads(), 4u);
}

// Whose caller gave up while it queued behind a wedged thread never runs: once the thread is
// free it has nobody to answer.
TEST(BlockingPool, AJobWhoseCallerGaveUpWhileItQueuedIsDroppedUnrun) {
  Runtime rt(1, runtime::PoolOptions{1, 10s});
  runtime::StdClock clock;
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  rt.blocking().submit([open, holding] {
    *holding = true;
    open.wait();
  });
  for (int i = 0; i < 5000 && !*holding; ++i) std::this_thread::sleep_for(1ms);
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto r = rt.block_on(rt.blocking().run_for(clock, "the queued job", 50ms, [ran] { ++*ran; }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the queued job did not finish within 50 ms");
  gate->set_value();
  for (int i = 0; i < 5000 && rt.blocking().busy() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rt.blocking().busy(), 0u);
  EXPECT_EQ(ran->load(), 0);
  // The pool still serves whoever waits.
  auto again = rt.block_on(rt.blocking().run_for(clock, "the next job", 10s, [ran] { return ++*ran; }));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1);
}

// Every thread held by a job that waits for one it queued: the queued ones still start.
TEST(BlockingPool, JobsWaitingOnJobsTheyQueuedDoNotStarveAtTheCeiling) {
  runtime::BlockingPool pool(runtime::PoolOptions{2, 10s});
  auto outcomes = std::make_shared<std::vector<std::future<bool>>>();
  // Each parent queues its job only once both run: every thread is then held at the ceiling.
  // A parent that queued while the other was still waiting for a thread would have its job
  // start on the thread made for the other, and hide a ceiling that starves them.
  auto running = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i) {
    auto told = std::make_shared<std::promise<bool>>();
    outcomes->push_back(told->get_future());
    pool.submit([&pool, told, running] {
      ++*running;
      for (int w = 0; w < 10000 && running->load() < 2; ++w) std::this_thread::sleep_for(1ms);
      auto nested = std::make_shared<std::promise<void>>();
      auto done = nested->get_future();
      pool.submit([nested] { nested->set_value(); });
      told->set_value(done.wait_for(5s) == std::future_status::ready);
    });
  }
  for (auto& o : *outcomes) {
    ASSERT_EQ(o.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(o.get());
  }
  for (int i = 0; i < 5000 && pool.busy() > 0; ++i) std::this_thread::sleep_for(1ms);
}

// The lone context runs its tasks on one thread of its own, never on a worker, and stopping
// the runtime frees the tasks waiting there too.
TEST(Runtime, TheLoneContextRunsOnOneThreadApartFromTheWorkersAndStopsWithThem) {
  auto rt = std::make_unique<Runtime>(2);
  auto where = [](std::shared_ptr<std::promise<std::thread::id>> at) -> Task<> {
    at->set_value(std::this_thread::get_id());
    co_return;
  };
  auto ran_on = [&](runtime::Executor ex) {
    auto at = std::make_shared<std::promise<std::thread::id>>();
    auto id = at->get_future();
    runtime::spawn(ex, "where", where(at));
    EXPECT_EQ(id.wait_for(10s), std::future_status::ready);
    return id.get();
  };
  const auto lone = ran_on(rt->lone());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ran_on(rt->lone()), lone);
    EXPECT_NE(ran_on(rt->executor()), lone);
  }
  EXPECT_NE(lone, std::this_thread::get_id());

  auto freed = std::make_shared<std::atomic<int>>(0);
  auto waits = [](FrameMark, runtime::Executor ex) -> Task<> {
    runtime::Signal never(ex);
    co_await never.wait();
  };
  runtime::spawn(rt->lone(), "waits", waits(FrameMark(freed), rt->lone()));
  rt->shutdown();
  EXPECT_EQ(freed->load(), 1);
}

// A wake-up given from a thread of no runtime's (a test's, a blocking job's) is still inside the
// context's channel for a moment after the woken task has run on: stopping the runtime right
// then must wait for it to leave rather than free what it is about to let go of. Giver, worker
// and lone thread share one CPU, where the woken task takes over from the giver as soon as it
// is woken, which is the moment that matters.
TEST(Runtime, AWakeUpFromAnotherThreadHasLeftTheContextWhenTheRuntimeStops) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  auto woken_then = [](std::shared_ptr<runtime::Signal> wake, std::shared_ptr<std::promise<void>> woke) -> Task<> {
    co_await wake->wait();
    woke->set_value();
  };
  int woken = 0;
  for (int cycle = 0; cycle < 400; ++cycle) {
    auto rt = std::make_unique<Runtime>(1);
    const runtime::Executor ex = cycle % 2 ? rt->lone() : rt->executor();
    auto wake = std::make_shared<runtime::Signal>(ex);
    auto woke = std::make_shared<std::promise<void>>();
    auto done = woke->get_future();
    runtime::spawn(ex, "woken", woken_then(wake, woke));
    std::thread giver([wake = std::move(wake)] { wake->notify(); });
    woken += done.wait_for(10s) == std::future_status::ready;
    rt.reset();
    giver.join();
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(woken, 400);
}

// A job goes to the thread idle the shortest while: a periodic job keeps one thread warm, and
// the others a burst made leave once idle long enough instead of each taking a turn, cold.
TEST(BlockingPool, APeriodicJobKeepsOneThreadAndTheRestOfABurstLeave) {
  runtime::BlockingPool pool(runtime::PoolOptions{8, 400ms});
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i)
    pool.submit([started, open] {
      ++*started;
      open.wait();
    });
  for (int i = 0; i < 5000 && started->load() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.threads(), 3u);
  gate->set_value();
  // A job every 50 ms: taken in turn, each thread would be woken every 150 ms, and none
  // would ever be idle for 400.
  auto done = std::make_shared<std::atomic<int>>(0);
  bool one = false;
  for (int i = 0; i < 100 && !one; ++i) {
    pool.submit([done] { ++*done; });
    std::this_thread::sleep_for(50ms);
    one = pool.threads() == 1;
  }
  EXPECT_TRUE(one) << pool.threads() << " threads";
  EXPECT_GE(done->load(), 8);
}

TEST(Interrupt, TheHandlerExistsOnlyWhileAwaited) {
  auto disposition = [] {
    struct sigaction sa{};
    sigaction(SIGINT, nullptr, &sa);
    return sa.sa_handler;
  };
  ASSERT_EQ(disposition(), SIG_DFL);
  Runtime rt(2);
  std::thread raiser([&] {
    for (int i = 0; i < 5000 && disposition() == SIG_DFL; ++i) std::this_thread::sleep_for(1ms);
    // Never at the default disposition, which would end the test run.
    if (disposition() != SIG_DFL) ::kill(::getpid(), SIGINT);
  });
  runtime::StdClock clock;
  EXPECT_TRUE(rt.block_on(runtime::with_deadline(clock, runtime::interrupted(), 10s)));
  raiser.join();
  EXPECT_EQ(disposition(), SIG_DFL);
}

}  // namespace
