#pragma once
// The agent's runtime: a fixed set of workers, each running an I/O context of its own, with
// the blocking pool beside them, and on demand one more context run by one thread (`lone`).
// A task lives on the worker it was started on for its life: a step of it never wakes another
// thread, and only blocking work crosses to the pool (workers sharing one context would wake
// each other at every step of every request). The main thread blocks on one task at a time
// inside it. Shutdown stops every context and never waits for the blocking pool: tasks still
// awaiting a pool job are dropped with their context, and the job finishes on its own (see
// `BlockingPool::cut_ties`).

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"

namespace runtime {

// The workers' contexts (runtime.cpp).
struct WorkerLoops;

class Runtime {
 public:
  explicit Runtime(std::size_t workers, PoolOptions pool = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A worker's context, each in turn: what is started here spreads over the workers.
  Executor executor();
  BlockingPool& blocking() { return *pool_; }
  // A context of its own, run by one thread, for a task whose work comes in bursts of short
  // steps: on the workers each step of a burst wakes another worker to watch the sockets,
  // which costs more than the step (a pass of dials refused at once). Made on first use.
  Executor lone();

  // Runs `task` on the workers and blocks the calling thread until it ends; its exception
  // is rethrown here. Never call it from a worker.
  template <class T>
  T block_on(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    start(finish(std::move(task), std::move(done)));
    return result.get();
  }

  // Stops the workers (every task is dropped where it stands) and joins them.
  void shutdown();

 private:
  // Starts the task on a strand of its own, as every task (see `spawn`). Out of line, so that
  // Asio's spawning is compiled once rather than for each result type in each caller.
  void start(Task<> task);

  // Hands the task's outcome to `done`; a task dropped unfinished breaks the promise.
  template <class T>
  static Task<> finish(Task<T> task, std::shared_ptr<std::promise<T>> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done->set_value();
      } else {
        done->set_value(co_await std::move(task));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }

  std::shared_ptr<WorkerLoops> loops_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> pool_;
  std::mutex lone_mu_;
  std::unique_ptr<asio::io_context> lone_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lone_guard_;
  std::thread lone_thread_;
};

// Another worker of the runtime `ex` belongs to, each in turn, for a connection just accepted:
// its task and its socket then live there. `ex` itself outside a runtime's workers.
Executor next_worker(const Executor& ex);

}  // namespace runtime
