#include "agent/daemon/background.hpp"

#include <exception>
#include <utility>

#include "agent/runtime/log.hpp"
#include "agent/runtime/spawn.hpp"

namespace agent::daemon {

namespace {

// Holds the sampler for as long as it runs.
runtime::Task<> sample_vitals(std::shared_ptr<fleet::vitals::Sampler> sampler, runtime::BlockingPool& pool) {
  auto sampling = sampler->run(pool);
  co_await std::move(sampling);
}

}  // namespace

void spawn_all(const runtime::Executor& ex, runtime::BlockingPool& pool, runtime::SharedClock clock,
               SharedFleet fleet, FleetEvents events, std::optional<Discovery> found, discovery::Beacon own) {
  if (found) {
    // The observer waits on the discovery stream for the agent's whole life; shutdown does
    // not wait for the pool thread it holds.
    pool.submit([found = std::move(*found), own = std::move(own), fleet, events]() mutable {
      try {
        observe_discovery(own, *found.browser, *found.advertiser, *fleet, std::move(events));
      } catch (const std::exception& e) {
        runtime::sayf("discovery observer stopped: {}", e.what());
      } catch (...) {
        runtime::say("discovery observer stopped");
      }
    });
  }
  if (auto sampler = fleet->vitals_sampler()) runtime::spawn(ex, "vitals sampler", sample_vitals(sampler, pool));
  runtime::spawn(ex, "fleet refresh", housekeeping::refresh_loop(events, fleet, clock, pool));
  runtime::spawn(ex, "fleet prune", housekeeping::prune_loop(fleet, events, clock, pool));
}

}  // namespace agent::daemon
