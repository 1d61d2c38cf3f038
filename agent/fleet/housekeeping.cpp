#include "agent/fleet/housekeeping.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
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
  if (auto* source = fleet.vitals_source()) out.push_back(FleetEvent{FleetEvent::Vitals{fleet.own_id(), source->vitals()}});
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

std::vector<FleetEvent> sightings_pass(fleet::LocalFleet& fleet, std::vector<discovery::Beacon> beacons) {
  std::vector<FleetEvent> out;
  for (auto& beacon : beacons) {
    auto id = beacon.id;
    auto listed = fleet.node_ids();
    bool known = std::find(listed.begin(), listed.end(), id) != listed.end();
    fleet.observe(std::move(beacon));
    if (known) continue;
    for (auto& row : fleet.nodes())
      if (row.id == id) {
        out.push_back(FleetEvent{FleetEvent::NodeChanged{std::move(row)}});
        break;
      }
  }
  return out;
}

void DropReport::add(std::uint64_t lost, runtime::Clock::time_point now) {
  pending_ += lost;
  if (pending_ == 0 || (last_ && now - *last_ < kDropReportEvery)) return;
  flush();
  last_ = now;
}

void DropReport::flush() {
  if (pending_ == 0) return;
  runtime::sayf("discovery: dropped {} beacons that came faster than the fleet could take them", pending_);
  pending_ = 0;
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

runtime::Task<> observe_discovery(discovery::Beacon own, std::shared_ptr<discovery::DiscoveryBrowser> browser,
                                  std::shared_ptr<discovery::Advertiser> advertiser, SharedFleet fleet,
                                  FleetEvents events, runtime::SharedClock clock, runtime::BlockingPool& pool) {
  auto stream = browser->browse();
  if (!stream.ok()) {
    runtime::say_raw(fmt::format(
        "discovery unavailable: {}\n  peers will not appear on their own; use `corvanectl peer add <host>` instead\n",
        stream.error()));
    co_return;
  }
  if (auto advertised = advertiser->advertise(own); !advertised.ok())
    runtime::say_raw(fmt::format("could not advertise on this network: {}\n", advertised.error()));

  housekeeping::DropReport drops;
  for (;;) {
    auto first = co_await stream->recv();
    if (!first.value) break;
    std::uint64_t lost = first.skipped;
    std::vector<discovery::Beacon> batch{std::move(*first.value)};
    while (batch.size() < discovery::kBeaconRoom) {
      auto more = stream->try_recv();
      if (!more) break;
      lost += more->skipped;
      batch.push_back(std::move(*more->value));
    }
    drops.add(lost, clock->now());
    auto pass = [fleet, batch = std::move(batch)]() mutable { return housekeeping::sightings_pass(*fleet, std::move(batch)); };
    auto changes = co_await pool.run_for(*clock, "the discovery fold", housekeeping::kPassLimit, std::move(pass));
    if (changes.ok()) housekeeping::publish(events, std::move(*changes));
  }
  drops.flush();
}

}  // namespace agent::daemon
