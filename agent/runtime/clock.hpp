#pragma once
// The agent's monotonic clock. Every timeout, window and period of the agent is measured
// on a `Clock` handed to it, so tests drive time with `FakeClock` instead of sleeping.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/signal.hpp"

namespace runtime {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes at or after `t`; cancellable.
  virtual Task<> sleep_until(time_point t) = 0;
  Task<> sleep_for(duration d) { return sleep_until(now() + d); }
};

using SharedClock = std::shared_ptr<Clock>;

class StdClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  Task<> sleep_until(time_point t) override;
};

SharedClock std_clock();

// Time stands still until `advance`; sleepers whose instant has come wake then.
class FakeClock final : public Clock {
 public:
  time_point now() const override;
  Task<> sleep_until(time_point t) override;
  void advance(duration d);
  // How many sleeps are pending.
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    time_point at;
    std::shared_ptr<Signal> wake;
  };
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
  std::vector<Sleeper> sleepers_;
};

}  // namespace runtime
