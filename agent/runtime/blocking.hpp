#pragma once
// The blocking pool: threads apart from the I/O workers for work that waits on a child
// process or the disk (docker, nvidia-smi, git, statvfs, file writes). Threads are made on
// demand up to a ceiling and leave after a while idle; past the ceiling jobs queue, so a burst
// (a dial pass over a hundred silent peers) costs neither a thread nor a stack per job. A
// caller awaits a job with a time limit, which counts the time the job queued; when the limit
// passes it gets a timeout and goes on, while the job finishes (or stays wedged) on its own
// thread, which shutdown never waits for. A job run through `run` whose caller gave up before
// a thread took it is dropped unrun: its answer would go nowhere, and behind a wedged pool
// a burst of such jobs would otherwise run long after anyone asked.
//
// A job that queues another and waits for it gets it run past the ceiling (and ahead of the
// queue): with every thread held by such a job, the ones they wait for would never start.
//
// A job run through `run` must own what it uses (copies and shared handles, never references
// into the awaiting frame): a runtime stopped while the job runs frees that frame at once and
// lets the job finish on its own, its answer going nowhere.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/deadline.hpp"
#include "agent/runtime/reply.hpp"
#include "base/result.hpp"

namespace runtime {

struct PoolOptions {
  // Enough for the blocking work a busy node has at once (probes, listings, pin writes, a
  // few launches); each thread is a stack of its own.
  std::size_t max_threads = 16;
  std::chrono::milliseconds keep_alive{10'000};
};

class BlockingPool {
 public:
  explicit BlockingPool(PoolOptions options = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a pool thread. It must not throw. Such a job may hold anything of the
  // runtime's, so a runtime stopping while one is left leaves its context to the exiting process.
  void submit(std::function<void()> job);
  // Jobs queued or running.
  std::size_t busy() const;
  // Jobs queued or running that came through `submit` rather than `run`.
  std::size_t untied() const;
  // Threads alive, idle ones included.
  std::size_t threads() const;
  // Cuts every task awaiting a job through `run` from that job (see `reply::cut`). For a
  // runtime whose workers are gone: those tasks never resume.
  void cut_ties();

  // What a job's result is carried as: a job without one answers with an empty value.
  template <class R>
  using Answer = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  // Runs `f` on a pool thread and awaits what it returns; its exception is rethrown here.
  // Inside a coroutine, name the job and the task before awaiting (CONTRIBUTING.md).
  template <class F>
  auto run(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<std::optional<Answer<R>>>();
    auto job = fill(std::move(f), slot);
    return take<R>(run_job(std::move(job)), std::move(slot));
  }

  // The one way the agent runs blocking work: on a pool thread, given up after `limit` (the
  // error names `what` and the limit), and an exception the job throws folded into the error.
  template <class F>
  auto run_for(Clock& clock, std::string what, Clock::duration limit, F f)
      -> Task<base::Result<Answer<std::invoke_result_t<F&>>>> {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<std::optional<Answer<R>>>();
    auto job = fill(std::move(f), slot);
    return settle<R>(run_job_for(clock, std::move(what), limit, std::move(job)), std::move(slot));
  }

  // "{what} did not finish within {limit}".
  static base::Error timed_out(std::string_view what, Clock::duration limit);
  // "{what} failed: {reason}".
  static base::Error failed(std::string_view what, std::string_view reason);

 private:
  // The job leaves its result in `slot`, and only the job's end travels back (blocking.cpp),
  // so each result type costs one small coroutine: the pool's awaiting, the deadline's race and
  // the reply are compiled once rather than for each result type in each source naming one.
  template <class F, class Slot>
  static std::function<void()> fill(F f, std::shared_ptr<Slot> slot) {
    // Shared so that a move-only job fits the pool's copyable queue entry.
    return [f = std::make_shared<F>(std::move(f)), slot = std::move(slot)] {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        (*f)();
        slot->emplace();
      } else {
        slot->emplace((*f)());
      }
    };
  }

  template <class R>
  static Task<R> take(Task<> running, std::shared_ptr<std::optional<Answer<R>>> slot) {
    co_await std::move(running);
    if constexpr (!std::is_void_v<R>) co_return std::move(**slot);
  }

  template <class R>
  static Task<base::Result<Answer<R>>> settle(Task<base::Status> running,
                                              std::shared_ptr<std::optional<Answer<R>>> slot) {
    auto ran = co_await std::move(running);
    if (!ran) co_return base::fail(std::move(ran).error());
    co_return std::move(**slot);
  }

  // Runs the job and rethrows what it threw; "the blocking pool dropped a job" when it went
  // away unrun.
  Task<> run_job(std::function<void()> job);
  // The job under `run_for`'s limit, its failure folded into the error.
  Task<base::Status> run_job_for(Clock& clock, std::string what, Clock::duration limit, std::function<void()> job);

  struct State;
  // Keeps a reply in the pool's list while its task awaits it.
  class Tied {
   public:
    Tied(std::shared_ptr<State> s, std::shared_ptr<reply::Tie> t);
    ~Tied();
    Tied(const Tied&) = delete;
    Tied& operator=(const Tied&) = delete;

   private:
    std::shared_ptr<State> s_;
    std::shared_ptr<reply::Tie> t_;
  };
  void enqueue(std::function<void()> job, bool untied);
  static void work(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// `pool` itself. Every production record is handed the pool; one handed none is a wiring
// fault, refused where the record is taken up ("{who} needs the blocking pool"), never met
// later by blocking an I/O worker.
BlockingPool& given(BlockingPool* pool, std::string_view who);

// A duration as people read it: "10 s", "250 ms".
std::string show_duration(Clock::duration d);

}  // namespace runtime
