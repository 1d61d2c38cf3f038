#pragma once
// A blocking pool of one thread, held by a job until released: a read of the pins queued
// behind it waits, and runs out of time if its limit comes first.

#include <future>

#include "agent/runtime/blocking.hpp"

class HeldPool {
 public:
  HeldPool() {
    auto held = released_.get_future().share();
    pool.submit([held] { held.wait(); });
  }
  ~HeldPool() { release(); }
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }
  runtime::BlockingPool pool{runtime::PoolOptions{1}};

 private:
  std::promise<void> released_;
  bool done_ = false;
};
