/*
 * Samples vitals in a loop and publishes them through a watch. `want` stamps the time and wakes
 * the loop; `run` samples, waits out the period, then idles until `wanted` holds.
 */
#include "agent/fleet/sampler.hpp"

#include "agent/runtime/log.hpp"

namespace fleet::vitals {

Sampler::Sampler(std::shared_ptr<VitalsSource> source, runtime::SharedClock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

void Sampler::want() {
  std::shared_ptr<runtime::Signal> wake;
  {
    std::lock_guard lock(mu_);
    // Stamped before the notify, so the woken loop finds `wanted` true. Before `run` has set
    // `wake_`, the stamp alone is enough.
    wanted_at_ = clock_->now();
    wake = wake_;
  }
  if (wake) wake->notify();
}

bool Sampler::wanted() const {
  std::lock_guard lock(mu_);
  return wanted_at_ && clock_->now() - *wanted_at_ < kWantedFor;
}

node::NodeVitals Sampler::sample() {
  auto v = source_->vitals();
  latest_.send(v);
  return v;
}

runtime::Task<> Sampler::run(runtime::BlockingPool& pool) {
  auto ex = co_await runtime::asio::this_coro::executor;
  auto wake = std::make_shared<runtime::Signal>(ex);
  {
    std::lock_guard lock(mu_);
    wake_ = wake;
  }
  for (;;) {
    const auto started = clock_->now();
    // Owns its source and its way out: a sample the limit gave up on still finishes.
    auto job = [source = source_, latest = latest_] {
      auto v = source->vitals();
      // Captures are const in this lambda, so it sends through a copy.
      auto out = latest;
      out.send(v);
    };
    auto sampling = pool.run_for(*clock_, "the vitals sample", kSampleLimit, std::move(job));
    if (auto done = co_await std::move(sampling); !done.ok()) runtime::sayf("{:#}", done.error());
    // Measured from the start: a 300 ms sample leaves 700 ms to sleep.
    co_await clock_->sleep_until(started + kSampleEvery);
    while (!wanted()) co_await wake->wait();
  }
}

}  // namespace fleet::vitals
