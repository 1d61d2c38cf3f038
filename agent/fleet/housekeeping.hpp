#pragma once
// The tasks that keep the fleet table current and tell every greeted page what changed:
// the running refresh (every second, only while a page listens), the prune loop (every 10 s)
// and the discovery observer. Each pass that starts programs or reads the pin file runs on
// the blocking pool; a publish that finds no subscriber is dropped.

#include <chrono>
#include <map>
#include <utility>
#include <memory>
#include <optional>
#include <vector>

#include "agent/discovery/beacon.hpp"
#include "agent/fleet/local.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/clock.hpp"
#include "protocol/msg/fleet.hpp"
#include "protocol/msg/server.hpp"

namespace agent::daemon {

using FleetEvents = runtime::Broadcast<msg::server::ServerMsg>::Sender;
using SharedFleet = std::shared_ptr<fleet::LocalFleet>;

namespace housekeeping {

inline constexpr std::chrono::seconds kRefreshEvery{1};
inline constexpr std::chrono::seconds kPruneEvery{10};
// A pass still waiting on `docker` or `nvidia-smi` after this long is given up; its thread
// finishes on its own and the next tick starts afresh.
inline constexpr std::chrono::seconds kPassLimit{30};

// The events of one refresh pass, in publishing order: this node's row when its running
// recipe changed, then its vitals when a source is plugged in.
std::vector<msg::fleet::FleetEvent> refresh_pass(fleet::LocalFleet& fleet);
// The `node_gone` events of one prune pass: nodes listed before the prune and not after.
std::vector<msg::fleet::FleetEvent> prune_pass(fleet::LocalFleet& fleet);

// What a page is told about each listed machine between passes: how this node relates to it
// and whether it can launch there. Either changes without any message of its own when a
// sighting ages, a dial fails or a pin is removed from the command line.
using Standing = std::map<fleet::NodeId, std::pair<fleet::node::PairingState, bool>>;
Standing standing_of(const std::vector<fleet::node::NodeDescriptor>& rows);
struct PruneResult {
  std::vector<msg::fleet::FleetEvent> events;
  Standing standing;  // after this pass
};
// A prune pass that also publishes `node_changed` for every row whose standing differs from
// `last` (or that `last` did not hold), after the `node_gone` events. Without `last` (the
// first pass) only the `node_gone` events.
PruneResult prune_pass(fleet::LocalFleet& fleet, const std::optional<Standing>& last);

// Sends each event as a `fleet_event` message; a send with no subscriber is dropped.
void publish(FleetEvents events, std::vector<msg::fleet::FleetEvent> changes);

// Never complete. The refresh does nothing, and starts no program, while nobody listens.
runtime::Task<> refresh_loop(FleetEvents events, SharedFleet fleet, runtime::SharedClock clock,
                             runtime::BlockingPool& pool);
runtime::Task<> prune_loop(SharedFleet fleet, FleetEvents events, runtime::SharedClock clock,
                           runtime::BlockingPool& pool);

}  // namespace housekeeping

// Blocking, for a blocking-pool thread of its own: browses first (ending with a message when
// it cannot), then advertises `own` (going on without it when that fails), then folds every
// beacon into the fleet and publishes the row of each node listed for the first time. Ends
// when the discovery stream closes.
void observe_discovery(const discovery::Beacon& own, discovery::DiscoveryBrowser& browser,
                       discovery::Advertiser& advertiser, fleet::LocalFleet& fleet, FleetEvents events);

}  // namespace agent::daemon
