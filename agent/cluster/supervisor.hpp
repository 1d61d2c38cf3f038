#pragma once
// The cluster supervisor's loop: every 20 s it lets the cluster control check the running
// multi-node launch, prints what it found and raises a `peer_lost` alert for each node the
// report names. The loop takes `supervise` as a plain function, so tests script it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/cluster/control.hpp"
#include "agent/fleet/housekeeping.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"
#include "protocol/fleet.hpp"

namespace cluster {

inline constexpr std::chrono::seconds kSuperviseEvery{20};

using SupervisionReport = session::cluster_control::SupervisionReport;

// One supervision: nothing when all is well.
using Supervise = std::function<runtime::Task<std::optional<SupervisionReport>>()>;

// Prints "cluster: {message}" and publishes one `alert_raised` (peer_lost, critical, the
// message as detail) per node, in the report's order.
void report_supervision(const SupervisionReport& report, agent::daemon::FleetEvents& events);

// Never completes. Each pass is awaited before the next tick, so passes never overlap; a
// pass that throws is logged and the next tick tries again.
runtime::Task<> cluster_supervisor(Supervise supervise, agent::daemon::FleetEvents events, runtime::SharedClock clock);

}  // namespace cluster
