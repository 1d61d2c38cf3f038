#pragma once
// The tasks that keep the fleet table current and tell every greeted page what changed:
// the running refresh (every second, only while a page listens), the prune loop (every 10 s)
// and the discovery observer (as beacons come). Each pass that starts programs or reads the
// pin file runs on the blocking pool; a publish that finds no subscriber is dropped.

#include <chrono>
#include <cstdint>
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
// Folds a batch of sightings into the fleet, in order: the row of each node listed for the
// first time, and `node_gone` for each stranger one displaced (one a peer vouches for stays
// listed, and the prune pass tells its new standing). A sighting of a node already listed
// publishes nothing.
std::vector<msg::fleet::FleetEvent> sightings_pass(fleet::LocalFleet& fleet, std::vector<discovery::Beacon> beacons);
// As above, with the pins already read: touches no disk, so an I/O worker may run it.
std::vector<msg::fleet::FleetEvent> sightings_pass(fleet::LocalFleet& fleet, std::vector<discovery::Beacon> beacons,
                                                   const base::Result<std::shared_ptr<const identity::Pins>>& pins);

// Beacons lost because the observer fell behind are told in one line at most this often.
inline constexpr std::chrono::seconds kDropReportEvery{60};

// Counts the beacons the observer lost and tells them in one line: the first loss at once,
// later ones gathered until `kDropReportEvery` has passed since the last line.
class DropReport {
 public:
  void add(std::uint64_t lost, runtime::Clock::time_point now);
  // Tells what was gathered and not yet told.
  void flush();

 private:
  std::uint64_t pending_ = 0;
  std::optional<runtime::Clock::time_point> last_;
};

// What a page is told about each listed machine between passes: how this node relates to it
// and whether it can launch there. Either changes without any message of its own when a
// sighting ages, a dial fails or a pin is removed from the command line.
using Standing = fleet::Standings;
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

// The rows of `nodes` as they stand now, in order: `node_changed` for each still listed,
// `node_gone` for the others.
std::vector<msg::fleet::FleetEvent> rows_pass(fleet::LocalFleet& fleet, const std::vector<fleet::NodeId>& nodes);
// Publishes `rows_pass` of `nodes`, run on the pool (a row reads the pins).
runtime::Task<> tell_rows(SharedFleet fleet, FleetEvents events, runtime::SharedClock clock,
                          runtime::BlockingPool& pool, std::vector<fleet::NodeId> nodes);

// Never complete. The refresh does nothing, and starts no program, while nobody listens.
runtime::Task<> refresh_loop(FleetEvents events, SharedFleet fleet, runtime::SharedClock clock,
                             runtime::BlockingPool& pool);
runtime::Task<> prune_loop(SharedFleet fleet, FleetEvents events, runtime::SharedClock clock,
                           runtime::BlockingPool& pool);

}  // namespace housekeeping

// Browses first (ending with a message when it cannot), then advertises `own` (going on
// without it when that fails), then folds what the discovery stream brings, a batch of
// whatever is waiting at a time, through `sightings_pass`: on the pool when the pins must be
// read first, else at once. Ends when the stream closes.
runtime::Task<> observe_discovery(discovery::Beacon own, std::shared_ptr<discovery::DiscoveryBrowser> browser,
                                  std::shared_ptr<discovery::Advertiser> advertiser, SharedFleet fleet,
                                  FleetEvents events, runtime::SharedClock clock, runtime::BlockingPool& pool);

}  // namespace agent::daemon
