#include "agent/runtime/runtime.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/may_block.hpp"

namespace runtime {

namespace {

// An I/O context whose services can be shut down apart from its destruction: a task on one
// worker may hold a socket or a timer of another, so every context is shut down (its waiting
// tasks freed) before any is destroyed.
class Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  void shut() { shutdown(); }
};

}  // namespace

struct WorkerLoops {
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<std::size_t> turn{0};

  Executor next() { return loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()]->get_executor(); }
};

namespace {

// Kept in each worker's context, so that an executor alone leads to its siblings. Holds the
// set weakly: the set owns the contexts.
class Siblings final : public asio::execution_context::service {
 public:
  using key_type = Siblings;
  static inline asio::execution_context::id id;
  explicit Siblings(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::weak_ptr<WorkerLoops> loops;

 private:
  void shutdown() override {}
};

}  // namespace

Runtime::Runtime(std::size_t workers, PoolOptions pool)
    : loops_(std::make_shared<WorkerLoops>()), pool_(std::make_unique<BlockingPool>(pool)) {
  workers = std::max<std::size_t>(workers, 1);
  for (std::size_t i = 0; i < workers; ++i) {
    auto& loop = *loops_->loops.emplace_back(std::make_unique<Loop>());
    asio::make_service<Siblings>(loop).loops = loops_;
    loops_->guards.emplace_back(loop.get_executor());
    // The reactor's descriptors are made now, for good: made by a worker's first connection,
    // they would look like that connection's own.
    asio::steady_timer made_now(loop);
  }
  workers_.reserve(workers);
  for (auto& loop : loops_->loops)
    workers_.emplace_back([io = loop.get()] {
      base::may_block::mark_io_worker();
      io->run();
    });
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return loops_->next(); }

void Runtime::start(Task<> task) { asio::co_spawn(asio::make_strand(loops_->next()), std::move(task), asio::detached); }

Executor next_worker(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<Siblings>(ctx)) return ex;
  auto loops = asio::use_service<Siblings>(ctx).loops.lock();
  return loops ? loops->next() : ex;
}

Executor Runtime::lone() {
  std::lock_guard lock(lone_mu_);
  if (!lone_io_) {
    lone_io_ = std::make_unique<Loop>();
    lone_guard_.emplace(lone_io_->get_executor());
    lone_thread_ = std::thread([io = lone_io_.get()] {
      base::may_block::mark_io_worker();
      io->run();
    });
  }
  return lone_io_->get_executor();
}

void Runtime::shutdown() {
  if (!loops_) return;
  loops_->guards.clear();
  for (auto& loop : loops_->loops) loop->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::unique_ptr<asio::io_context> lone;
  {
    std::lock_guard lock(lone_mu_);
    lone = std::move(lone_io_);
  }
  if (lone) {
    lone_guard_.reset();
    lone->stop();
    lone_thread_.join();
  }
  // A task awaiting a job through `run` is cut from it first: the job's answer then goes
  // nowhere, and destroying the contexts frees the task's frame without ever resuming it. A
  // job submitted directly may still hold channels or timers of these contexts, so while one
  // is left the contexts are left to the exiting process rather than pulled from under that job.
  pool_->cut_ties();
  bool untied_left = pool_->untied() != 0;
  pool_.reset();
  auto loops = std::move(loops_);
  if (untied_left) {
    (void)lone.release();
    for (auto& loop : loops->loops) (void)loop.release();
    return;
  }
  if (lone) static_cast<Loop&>(*lone).shut();
  for (auto& loop : loops->loops) loop->shut();
  lone.reset();
  loops->loops.clear();
}

}  // namespace runtime
