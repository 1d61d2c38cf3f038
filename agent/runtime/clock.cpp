/*
 * Sleeps on two kinds of clock: the real one arms a timer for each sleep, while the fake one lists
 * each sleeper with a signal of its own. Advancing the fake time takes the due sleepers off the
 * list and notifies them, with `mu_` guarding both the time and the list.
 */
#include "agent/runtime/clock.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

namespace runtime {

Task<> StdClock::sleep_until(time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(use_awaitable);
}

SharedClock std_clock() {
  static const SharedClock clock = std::make_shared<StdClock>();
  return clock;
}

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Task<> FakeClock::sleep_until(time_point t) {
  auto wake = std::make_shared<Signal>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that lists the sleeper: an `advance` between the two would leave
    // it asleep past its instant.
    if (t <= now_) co_return;
    sleepers_.push_back({t, wake});
  }
  // A sleep that ends early (cancelled) leaves the list too.
  struct Leave {
    FakeClock& clock;
    Signal* wake;
    ~Leave() {
      std::lock_guard lock(clock.mu_);
      std::erase_if(clock.sleepers_, [&](const Sleeper& s) { return s.wake.get() == wake; });
    }
  } leave{*this, wake.get()};
  for (;;) {
    co_await wake->wait();
    std::lock_guard lock(mu_);
    if (t <= now_) co_return;
  }
}

void FakeClock::advance(duration d) {
  std::vector<std::shared_ptr<Signal>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                       [&](const Sleeper& s) { return s.at > now_; });
    for (auto it = split; it != sleepers_.end(); ++it) due.push_back(it->wake);
    sleepers_.erase(split, sleepers_.end());
  }
  // Notified after `mu_` is released, since a woken sleeper takes it; `due` keeps the signals
  // alive until then.
  for (auto& w : due) w->notify();
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace runtime
