// Time in the runtime: the interval's immediate first tick and skipped ticks, and deadlines
// as an operation racing a sleep, all on the fake clock.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "agent/runtime/deadline.hpp"
#include "agent/runtime/interval.hpp"
#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/runtime.hpp"

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::FakeClock;
using runtime::Interval;
using runtime::Runtime;
using runtime::Task;

namespace {

// Advances the fake clock by `step` once a sleeper is waiting, from a thread of its own.
void advance_when_asleep(FakeClock& clock, Clock::duration step) {
  for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(step);
}

TEST(Interval, TicksAtOnceThenOnEachPeriodAndSkipsTicksAPassOverran) {
  Runtime rt(2);
  FakeClock clock;
  const auto t0 = clock.now();
  Interval every(clock, 10s);
  std::vector<Clock::duration> due;
  auto at = [&](Clock::time_point t) { due.push_back(t - t0); };

  at(rt.block_on(every.tick()));  // immediate
  std::thread tick_later([&] { advance_when_asleep(clock, 10s); });
  at(rt.block_on(every.tick()));  // waits for the period
  tick_later.join();
  EXPECT_EQ(clock.now() - t0, 10s);

  clock.advance(35s);             // a pass that took 3.5 periods: ticks 20 s and 30 s fell due meanwhile
  at(rt.block_on(every.tick()));  // the late tick fires once, at once
  EXPECT_EQ(clock.now() - t0, 45s);
  std::thread next([&] { advance_when_asleep(clock, 5s); });
  at(rt.block_on(every.tick()));  // then the next whole period after now, not 30 s
  next.join();
  EXPECT_EQ(due, (std::vector<Clock::duration>{0s, 10s, 20s, 50s}));
}

TEST(Deadline, TheOperationWinsWhenItEndsFirstAndTheSleepWinsOtherwise) {
  Runtime rt(2);
  FakeClock clock;
  auto quick = []() -> Task<int> { co_return 42; };
  EXPECT_EQ(rt.block_on(runtime::with_deadline(clock, quick(), 5s)), std::optional<int>(42));

  // The operation waits on a value the test hands over (or never does); only the deadline
  // sleeps on the clock.
  auto waits_for = [](runtime::OneShot<int>::Receiver rx) -> Task<int> { co_return (co_await rx.recv()).value_or(-1); };
  {
    auto [tx, rx] = runtime::OneShot<int>::make();
    std::thread mover([&] { advance_when_asleep(clock, 5s); });
    EXPECT_EQ(rt.block_on(runtime::with_deadline(clock, waits_for(std::move(rx)), 5s)), std::nullopt);
    mover.join();
  }
  {
    auto [tx, rx] = runtime::OneShot<int>::make();
    std::thread sender([&, tx = std::move(tx)]() mutable {
      for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
      tx.send(9);
    });
    EXPECT_EQ(rt.block_on(runtime::with_deadline(clock, waits_for(std::move(rx)), 5s)), std::optional<int>(9));
    sender.join();
  }
}

TEST(Deadline, WorksOnTheStandardClockWithRealTimers) {
  Runtime rt(2);
  runtime::StdClock clock;
  auto never = [&]() -> Task<int> {
    co_await clock.sleep_for(1h);
    co_return 1;
  };
  EXPECT_EQ(rt.block_on(runtime::with_deadline(clock, never(), 20ms)), std::nullopt);
}

}  // namespace
