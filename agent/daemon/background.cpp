/*
 * Starts the node's long-running coroutines on one executor without awaiting them. Shared handles
 * are copied into each task that needs them, while the sampler borrows the pool by reference, so
 * the pool must outlive it.
 */
#include "agent/daemon/background.hpp"

#include <utility>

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
  // The browser, advertiser and own beacon are moved into the observer, their only user here.
  if (found)
    runtime::spawn(ex, "discovery observer",
                   observe_discovery(std::move(own), std::move(found->browser), std::move(found->advertiser), fleet,
                                     events, clock, pool));
  // A fleet without a sampler simply gets no such task.
  if (auto sampler = fleet->vitals_sampler()) runtime::spawn(ex, "vitals sampler", sample_vitals(sampler, pool));
  runtime::spawn(ex, "fleet refresh", housekeeping::refresh_loop(events, fleet, clock, pool));
  runtime::spawn(ex, "fleet prune", housekeeping::prune_loop(fleet, events, clock, pool));
}

}  // namespace agent::daemon
