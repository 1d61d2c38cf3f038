#pragma once
// The blocking pool: threads apart from the I/O workers for work that waits on a child
// process or the disk (docker, nvidia-smi, git, statvfs, file writes). Threads are made on
// demand up to a ceiling and leave after a while idle. A caller awaits a job with a time
// limit; when the limit passes it gets a timeout and goes on, while the job finishes (or
// stays wedged) on its own thread, which shutdown never waits for.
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
  std::size_t max_threads = 64;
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
    using Out = Answer<R>;
    using Got = std::variant<Out, std::exception_ptr>;
    auto answer = std::make_shared<reply::Reply<Got>>();
    // Shared so that a move-only job fits the pool's copyable queue entry.
    auto job = [f = std::make_shared<F>(std::move(f)), tx = std::make_shared<reply::Sender<Got>>(answer)]() {
      try {
        if constexpr (std::is_void_v<R>) {
          (*f)();
          tx->send(Out{});
        } else {
          tx->send(Out((*f)()));
        }
      } catch (...) {
        tx->send(std::current_exception());
      }
    };
    return await_job<R>(std::move(answer), std::move(job));
  }

  // The one way the agent runs blocking work: on a pool thread, given up after `limit` (the
  // error names `what` and the limit), and an exception the job throws folded into the error.
  template <class F>
  auto run_for(Clock& clock, std::string what, Clock::duration limit, F f)
      -> Task<base::Result<Answer<std::invoke_result_t<F&>>>> {
    using R = std::invoke_result_t<F&>;
    using Got = std::variant<Answer<R>, std::string>;
    // The job's exception is caught on its own thread and comes out as a value: thrown through
    // the deadline's race it would lose to the sleep and surface only as a timeout at the limit.
    auto guarded = [f = std::move(f)]() mutable -> Caught<R> {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          return Caught<R>{Got(std::in_place_index<0>)};
        } else {
          return Caught<R>{Got(std::in_place_index<0>, f())};
        }
      } catch (const std::exception& e) {
        return Caught<R>{Got(std::in_place_index<1>, e.what())};
      } catch (...) {
        return Caught<R>{Got(std::in_place_index<1>, "an unknown exception")};
      }
    };
    return await_for<R>(clock, std::move(what), limit, run(std::move(guarded)));
  }

  // "{what} did not finish within {limit}".
  static base::Error timed_out(std::string_view what, Clock::duration limit);
  // "{what} failed: {reason}".
  static base::Error failed(std::string_view what, std::string_view reason);

 private:
  // A bounded job's result or the message of what it threw. A record rather than a bare
  // variant, which the deadline's race would flatten into its own.
  template <class R>
  struct Caught {
    std::variant<Answer<R>, std::string> got;
  };

  // The awaiting halves of `run` and `run_for`: coroutines for each result type rather than
  // for each job, since every coroutine is seconds of compiling in each source naming it.
  template <class R>
  Task<R> await_job(std::shared_ptr<reply::Reply<std::variant<Answer<R>, std::exception_ptr>>> answer,
                    std::function<void()> job) {
    Tied tied(s_, answer);
    enqueue(std::move(job), false);
    auto got = co_await answer->take();
    if (!got) throw std::runtime_error("the blocking pool dropped a job");
    if (auto* e = std::get_if<std::exception_ptr>(&*got)) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<R>) co_return std::get<Answer<R>>(std::move(*got));
  }

  template <class R>
  static Task<base::Result<Answer<R>>> await_for(Clock& clock, std::string what, Clock::duration limit,
                                                 Task<Caught<R>> running) {
    std::optional<Caught<R>> caught;
    std::optional<std::string> failure;
    try {
      caught = co_await with_deadline(clock, std::move(running), limit);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an unknown exception";
    }
    if (failure) co_return base::fail(failed(what, *failure));
    if (!caught) co_return base::fail(timed_out(what, limit));
    if (caught->got.index() == 1) co_return base::fail(failed(what, std::get<1>(caught->got)));
    co_return std::get<0>(std::move(caught->got));
  }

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
