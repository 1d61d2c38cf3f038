#pragma once
// The agent's runtime: one I/O context run by a fixed set of worker threads, with the
// blocking pool beside it, and on demand a second context run by one thread (`lone`). The
// main thread blocks on one task at a time inside it. Shutdown stops both contexts and never
// waits for the blocking pool: tasks still awaiting a pool job are dropped with their context,
// and the job finishes on its own (see `BlockingPool::cut_ties`).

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

class Runtime {
 public:
  explicit Runtime(std::size_t workers, PoolOptions pool = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_->get_executor(); }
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

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> pool_;
  std::mutex lone_mu_;
  std::unique_ptr<asio::io_context> lone_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> lone_guard_;
  std::thread lone_thread_;
};

}  // namespace runtime
