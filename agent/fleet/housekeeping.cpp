#include "agent/fleet/housekeeping.hpp"

#include <cstdint>
#include <optional>
#include <set>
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

std::vector<FleetEvent> prune_pass(fleet::LocalFleet& fleet) { return prune_pass(fleet, std::nullopt).events; }

PruneResult prune_pass(fleet::LocalFleet& fleet, const std::optional<Standing>& last) {
  // Only what the prune dropped can have left the list, and the rows are built only when
  // one's standing changed: most passes build none.
  const auto dropped = fleet.prune();
  PruneResult out;
  out.standing = fleet.standings();
  for (const auto& id : dropped)
    if (!out.standing.contains(id)) out.events.push_back(FleetEvent{FleetEvent::NodeGone{id}});
  if (!last) return out;
  std::set<fleet::NodeId> changed;
  for (const auto& [id, now] : out.standing) {
    auto was = last->find(id);
    if (id != fleet.own_id() && (was == last->end() || was->second != now)) changed.insert(id);
  }
  if (changed.empty()) return out;
  for (auto& row : fleet.rows())
    if (changed.contains(row.id)) out.events.push_back(FleetEvent{FleetEvent::NodeChanged{std::move(row)}});
  return out;
}

namespace {

template <class Observe>
std::vector<FleetEvent> fold(std::vector<discovery::Beacon> beacons, const Observe& observe,
                             fleet::LocalFleet& fleet) {
  std::vector<FleetEvent> out;
  // Whether a beacon listed its node anew is told by the fold itself: a flood of beacons of
  // listed nodes costs no listing.
  for (auto& beacon : beacons) {
    auto id = beacon.id;
    auto observed = observe(std::move(beacon));
    if (const auto& gone = observed.displaced; gone && !fleet.vouch_for(*gone))
      out.push_back(FleetEvent{FleetEvent::NodeGone{*gone}});
    if (!observed.listed) continue;
    if (auto row = fleet.stranger_row(id)) out.push_back(FleetEvent{FleetEvent::NodeChanged{std::move(*row)}});
  }
  return out;
}

}  // namespace

std::vector<FleetEvent> sightings_pass(fleet::LocalFleet& fleet, std::vector<discovery::Beacon> beacons) {
  return fold(std::move(beacons), [&](discovery::Beacon b) { return fleet.observe(std::move(b)); }, fleet);
}

std::vector<FleetEvent> sightings_pass(fleet::LocalFleet& fleet, std::vector<discovery::Beacon> beacons,
                                       const base::Result<std::shared_ptr<const identity::Pins>>& pins) {
  return fold(std::move(beacons), [&](discovery::Beacon b) { return fleet.observe(std::move(b), pins); }, fleet);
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

std::vector<FleetEvent> rows_pass(fleet::LocalFleet& fleet, const std::vector<fleet::NodeId>& nodes) {
  std::vector<FleetEvent> out;
  for (const auto& id : nodes) {
    if (auto row = fleet.row(id))
      out.push_back(FleetEvent{FleetEvent::NodeChanged{std::move(*row)}});
    else
      out.push_back(FleetEvent{FleetEvent::NodeGone{id}});
  }
  return out;
}

runtime::Task<> tell_rows(SharedFleet fleet, FleetEvents events, runtime::SharedClock clock,
                          runtime::BlockingPool& pool, std::vector<fleet::NodeId> nodes) {
  auto pass = [fleet, nodes = std::move(nodes)] { return rows_pass(*fleet, nodes); };
  auto running = pool.run_for(*clock, "the rows of changed sightings", kPassLimit, std::move(pass));
  auto changes = co_await std::move(running);
  if (changes.ok()) publish(events, std::move(*changes));
}

runtime::Task<> refresh_loop(FleetEvents events, SharedFleet fleet, runtime::SharedClock clock,
                             runtime::BlockingPool& pool) {
  runtime::Interval every(*clock, kRefreshEvery);
  for (;;) {
    // Without a page the refresh has nobody to tell, so the agent sleeps until one listens.
    co_await events.subscribed();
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
  std::optional<Standing> standing;
  for (;;) {
    co_await every.tick();
    auto pass = [fleet, standing] { return prune_pass(*fleet, standing); };
    auto changes = co_await pool.run_for(*clock, "the fleet prune", kPassLimit, pass);
    if (!changes.ok()) continue;
    standing = std::move(changes->standing);
    publish(events, std::move(changes->events));
  }
}

}  // namespace housekeeping

namespace {

// Asked by discovery for each beacon, on its own thread: the pins as last read, since it
// must not wait on the disk.
discovery::Pinned pinned_in(SharedFleet table) {
  return [table = std::move(table)](const fleet::NodeId& id) {
    auto last = table->local().pins.snapshot();
    return last && last->ok() && (**last)->contains(id);
  };
}

// While beacons stream in (a batch came within this of the last), the fold waits this long
// before it takes the next batch: one wake-up then takes the beacons of the pause, where each
// beacon of a flood would otherwise wake it alone. Real time: a pause, not a deadline.
constexpr std::chrono::milliseconds kGather{10};

// Folds what the discovery stream brings, a batch of whatever is waiting at a time, until
// the stream closes.
runtime::Task<> fold_sightings(discovery::BeaconReceiver stream, SharedFleet fleet, FleetEvents events,
                               runtime::SharedClock clock, runtime::BlockingPool& pool) {
  housekeeping::DropReport drops;
  const runtime::SharedClock real = runtime::std_clock();
  runtime::Clock::time_point last_batch{};
  for (;;) {
    auto first = co_await stream.recv();
    if (!first.value) break;
    if (real->now() - last_batch < kGather) {
      auto pause = real->sleep_for(kGather);
      co_await std::move(pause);
    }
    last_batch = real->now();
    std::uint64_t lost = first.skipped;
    std::vector<discovery::Beacon> batch{std::move(*first.value)};
    while (batch.size() < discovery::kBeaconRoom) {
      auto more = stream.try_recv();
      if (!more) break;
      lost += more->skipped;
      batch.push_back(std::move(*more->value));
    }
    drops.add(lost, clock->now());
    // With the pins known unchanged the fold is a few table updates: done here, rather than
    // costing a pool thread's wake-up for every beacon of a flood.
    if (auto pins = fleet->local().pins.known()) {
      housekeeping::publish(events, housekeeping::sightings_pass(*fleet, std::move(batch), *pins));
      continue;
    }
    auto pass = [fleet, batch = std::move(batch)]() mutable { return housekeeping::sightings_pass(*fleet, std::move(batch)); };
    auto changes = co_await pool.run_for(*clock, "the discovery fold", housekeeping::kPassLimit, std::move(pass));
    if (changes.ok()) housekeeping::publish(events, std::move(*changes));
  }
  drops.flush();
}

}  // namespace

runtime::Task<> observe_discovery(discovery::Beacon own, std::shared_ptr<discovery::DiscoveryBrowser> browser,
                                  std::shared_ptr<discovery::Advertiser> advertiser, SharedFleet fleet,
                                  FleetEvents events, runtime::SharedClock clock, runtime::BlockingPool& pool) {
  auto stream = browser->browse(pinned_in(fleet));
  if (!stream.ok()) {
    runtime::say_raw(fmt::format(
        "discovery unavailable: {}\n  peers will not appear on their own; use `corvanectl peer add <host>` instead\n",
        stream.error()));
    co_return;
  }
  if (auto advertised = advertiser->advertise(own); !advertised.ok())
    runtime::say_raw(fmt::format("could not advertise on this network: {}\n", advertised.error()));

  auto folding = fold_sightings(std::move(*stream), std::move(fleet), std::move(events), std::move(clock), pool);
  co_await std::move(folding);
}

}  // namespace agent::daemon
