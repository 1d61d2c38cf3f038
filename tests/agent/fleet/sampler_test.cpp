// This node's one vitals sampler, on a real runtime and the fake clock: the first sample at
// start, samples only while something asks, and a probe that hangs delaying no listing.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/fleet/sampler.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "fixture.hpp"

namespace {

using namespace fleettest;

// Waits (briefly, in small steps) for `done`; whether it came.
template <class F>
bool soon(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Answers only once released: an `nvidia-smi` that hangs.
class HeldVitals final : public fleet::vitals::VitalsSource {
 public:
  explicit HeldVitals(std::shared_future<void> release) : release_(std::move(release)) {}
  fleet::node::NodeVitals vitals() override {
    release_.wait();
    fleet::node::NodeVitals v;
    v.agent_uptime_s = 9;
    return v;
  }

 private:
  std::shared_future<void> release_;
};

runtime::Task<> run(std::shared_ptr<fleet::vitals::Sampler> sampler, runtime::BlockingPool& pool) {
  auto running = sampler->run(pool);
  co_await std::move(running);
}

void start(runtime::Runtime& rt, const std::shared_ptr<fleet::vitals::Sampler>& sampler) {
  runtime::spawn(rt.executor(), "vitals sampler", run(sampler, rt.blocking()));
}

TEST(VitalsSampler, SamplesAtStartThenOnlyWhileAskedAtMostOnceAPeriod) {
  Fixture fx;
  runtime::Runtime rt(2);
  std::atomic<int> samples{0};
  fx.fleet->with_vitals(std::make_unique<CountingVitals>(&samples));
  auto sampler = fx.fleet->vitals_sampler();
  start(rt, sampler);
  ASSERT_TRUE(soon([&] { return samples == 1 && fx.clock->sleepers() == 1; }));  // the start-up sample
  EXPECT_EQ(sampler->latest()->agent_uptime_s, 7u);

  // Nobody asks: the period passes and the sampler sleeps without a timer.
  fx.clock->advance(fleet::vitals::kSampleEvery);
  ASSERT_TRUE(soon([&] { return fx.clock->sleepers() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(samples, 1);

  // A listing asks and gets the latest at once; the sampler wakes for the next.
  EXPECT_EQ(fx.fleet->nodes()[0].vitals->agent_uptime_s, 7u);
  ASSERT_TRUE(soon([&] { return samples == 2 && fx.clock->sleepers() == 1; }));
  fx.fleet->nodes();
  fx.fleet->nodes();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(samples, 2);  // asked twice more within the period: still one sample a period
  fx.clock->advance(fleet::vitals::kSampleEvery);
  ASSERT_TRUE(soon([&] { return samples == 3; }));

  // Interest runs out: at most the sample of the period in which it did, then none.
  fx.clock->advance(fleet::vitals::kWantedFor);
  ASSERT_TRUE(soon([&] { return fx.clock->sleepers() == 0 && samples <= 4; }));
  int settled = samples;
  fx.clock->advance(fleet::vitals::kWantedFor);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(samples, settled);
  // The sampler's signal belongs to the runtime: nothing here holds it past the runtime.
  sampler.reset();
  fx.fleet.reset();
  rt.shutdown();
}

TEST(VitalsSampler, AHangingProbeDelaysNoListingAndTheSampleArrivesWhenItAnswers) {
  Fixture fx;
  runtime::Runtime rt(2);
  std::promise<void> release;
  fx.fleet->with_vitals(std::make_unique<HeldVitals>(release.get_future().share()));
  auto sampler = fx.fleet->vitals_sampler();
  auto changes = sampler->subscribe();
  start(rt, sampler);

  // The probe hangs: pages list at once, with every figure unsupported until the first sample.
  for (int page = 0; page < 2; ++page) EXPECT_EQ(fx.fleet->nodes()[0].vitals, fleet::node::NodeVitals{});
  EXPECT_FALSE(fx.fleet->latest_vitals());
  release.set_value();
  ASSERT_TRUE(soon([&] { return fx.fleet->latest_vitals().has_value(); }));
  EXPECT_EQ(fx.fleet->nodes()[0].vitals->agent_uptime_s, 9u);
  EXPECT_TRUE(changes.get().has_value());  // published to watchers too
  // The sampler's signal belongs to the runtime: nothing here holds it past the runtime.
  sampler.reset();
  fx.fleet.reset();
  rt.shutdown();
}

}  // namespace
