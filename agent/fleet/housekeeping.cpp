#include "agent/fleet/housekeeping.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "agent/runtime/interval.hpp"
#include "agent/runtime/log.hpp"

namespace agent::daemon {

namespace housekeeping {

using msg::fleet::FleetEvent;

std::vector<FleetEvent> refresh_pass(fleet::LocalFleet& fleet) {
  std::vector<FleetEvent> out;
  if (fleet.refresh_running()) {
    auto rows = fleet.nodes();
    out.push_back(FleetEvent{FleetEvent::NodeChanged{std::move(rows.front())}});
  }
  // The sampler's latest; asking for it keeps the samples coming while a page listens.
  if (auto v = fleet.latest_vitals()) out.push_back(FleetEvent{FleetEvent::Vitals{fleet.own_id(), std::move(*v)}});
  return out;
}

std::vector<FleetEvent> prune_pass(fleet::LocalFleet& fleet) {
  auto before = fleet.node_ids();
  fleet.prune();
  auto after = fleet.node_ids();
  std::vector<FleetEvent> out;
  for (const auto& id : before)
    if (std::find(after.begin(), after.end(), id) == after.end()) out.push_back(FleetEvent{FleetEvent::NodeGone{id}});
  return out;
}

void publish(FleetEvents events, std::vector<FleetEvent> changes) {
  for (auto& change : changes)
    events.send(msg::server::ServerMsg{msg::server::ServerMsg::FleetEvent{std::move(change)}});
}

runtime::Task<> refresh_loop(FleetEvents events, SharedFleet fleet, runtime::SharedClock clock,
                             runtime::BlockingPool& pool) {
  runtime::Interval every(*clock, kRefreshEvery);
  for (;;) {
    co_await every.tick();
    if (events.receivers() == 0) continue;
    auto pass = [fleet] { return refresh_pass(*fleet); };
    auto changes = co_await pool.run_for(*clock, "the running refresh", kPassLimit, pass);
    if (changes.ok()) publish(events, std::move(*changes));
  }
}

runtime::Task<> prune_loop(SharedFleet fleet, FleetEvents events, runtime::SharedClock clock,
                           runtime::BlockingPool& pool) {
  runtime::Interval every(*clock, kPruneEvery);
  for (;;) {
    co_await every.tick();
    auto pass = [fleet] { return prune_pass(*fleet); };
    auto changes = co_await pool.run_for(*clock, "the fleet prune", kPassLimit, pass);
    if (changes.ok()) publish(events, std::move(*changes));
  }
}

}  // namespace housekeeping

void observe_discovery(const discovery::Beacon& own, discovery::DiscoveryBrowser& browser,
                       discovery::Advertiser& advertiser, fleet::LocalFleet& fleet, FleetEvents events) {
  auto stream = browser.browse();
  if (!stream.ok()) {
    runtime::say_raw(fmt::format(
        "discovery unavailable: {}\n  peers will not appear on their own; use `corvanectl peer add <host>` instead\n",
        stream.error()));
    return;
  }
  if (auto advertised = advertiser.advertise(own); !advertised.ok())
    runtime::say_raw(fmt::format("could not advertise on this network: {}\n", advertised.error()));

  while (auto beacon = stream->recv()) {
    auto id = beacon->id;
    auto listed = fleet.node_ids();
    bool known = std::find(listed.begin(), listed.end(), id) != listed.end();
    fleet.observe(std::move(*beacon));
    if (known) continue;
    if (auto row = fleet.row(id))
      housekeeping::publish(events, {msg::fleet::FleetEvent{msg::fleet::FleetEvent::NodeChanged{std::move(*row)}}});
  }
}

}  // namespace agent::daemon
