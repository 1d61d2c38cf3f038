#include "agent/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/may_block.hpp"

namespace runtime {

Runtime::Runtime(std::size_t workers, PoolOptions pool)
    : io_(std::make_unique<asio::io_context>(static_cast<int>(workers))),
      pool_(std::make_unique<BlockingPool>(pool)) {
  guard_.emplace(io_->get_executor());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    workers_.emplace_back([io = io_.get()] {
      base::may_block::mark_io_worker();
      io->run();
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start(Task<> task) { asio::co_spawn(asio::make_strand(*io_), std::move(task), asio::detached); }

Executor Runtime::lone() {
  std::lock_guard lock(lone_mu_);
  if (!lone_io_) {
    lone_io_ = std::make_unique<asio::io_context>(1);
    lone_guard_.emplace(lone_io_->get_executor());
    lone_thread_ = std::thread([io = lone_io_.get()] {
      base::may_block::mark_io_worker();
      io->run();
    });
  }
  return lone_io_->get_executor();
}

void Runtime::shutdown() {
  if (!io_) return;
  guard_.reset();
  io_->stop();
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
  // nowhere, and destroying the context frees the task's frame without ever resuming it. A job
  // submitted directly may still hold channels or timers of this context, so while one is
  // left the context is left to the exiting process rather than pulled from under that job.
  pool_->cut_ties();
  bool untied_left = pool_->untied() != 0;
  pool_.reset();
  if (untied_left) {
    (void)io_.release();
    (void)lone.release();
  } else {
    lone.reset();
    io_.reset();
  }
}

}  // namespace runtime
