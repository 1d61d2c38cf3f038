#include "agent/runtime/runtime.hpp"

namespace runtime {

Runtime::Runtime(std::size_t workers, PoolOptions pool)
    : io_(std::make_unique<asio::io_context>(static_cast<int>(workers))),
      pool_(std::make_unique<BlockingPool>(pool)) {
  guard_.emplace(io_->get_executor());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([io = io_.get()] { io->run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!io_) return;
  guard_.reset();
  io_->stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // A job still on the pool will hand its result to this context when it ends; destroying
  // the context now would leave it writing into freed memory.
  bool jobs_left = pool_->busy() != 0;
  pool_.reset();
  if (jobs_left) (void)io_.release();
  else io_.reset();
}

}  // namespace runtime
