#pragma once
// The long-running tasks that keep the fleet table current: the discovery observer and the
// two housekeeping loops, started once from the main task and never waited for.

#include <functional>
#include <memory>
#include <optional>

#include "agent/daemon/options.hpp"
#include "agent/discovery/beacon.hpp"
#include "agent/fleet/housekeeping.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "base/result.hpp"

namespace agent::daemon {

// Spawns the observer (only with a discovery object) and the refresh and prune loops on
// `ex`; returns at once. Without a discovery object nothing is advertised.
void spawn_all(const runtime::Executor& ex, runtime::BlockingPool& pool, runtime::SharedClock clock,
               SharedFleet fleet, FleetEvents events, std::optional<Discovery> found, discovery::Beacon own);

}  // namespace agent::daemon
