// The fleet's tasks: what a refresh and a prune pass publish, the loops on the fake clock,
// and the discovery observer over a scripted stream of beacons.

#include <gtest/gtest.h>

#include <string>

#include "agent/daemon/background.hpp"
#include "agent/fleet/housekeeping.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "fixture.hpp"
#include "support/said.hpp"

namespace {

using namespace fleettest;
using msg::fleet::FleetEvent;
namespace hk = agent::daemon::housekeeping;

// The fleet events sent on a channel, as received by one subscriber.
struct Listener {
  agent::daemon::FleetEvents events = runtime::Broadcast<msg::server::ServerMsg>::make(256);
  runtime::Broadcast<msg::server::ServerMsg>::Receiver rx = events.subscribe();
  std::vector<FleetEvent> drain() {
    std::vector<FleetEvent> out;
    while (auto got = rx.try_recv())
      out.push_back(std::get<msg::server::ServerMsg::FleetEvent>(got->value->v).event);
    return out;
  }
};

using testsupport::Said;

TEST(Housekeeping, ARefreshPassPublishesThisNodesRowOnlyOnAChangeAndTheLatestVitalsEveryTime) {
  Fixture fx;
  EXPECT_TRUE(hk::refresh_pass(*fx.fleet).empty());  // neither source: nothing at all
  std::atomic<int> samples{0};
  std::deque<std::optional<std::string>> answers{"llama", "llama", std::nullopt};
  fx.fleet->with_vitals(std::make_unique<CountingVitals>(&samples));
  EXPECT_TRUE(hk::refresh_pass(*fx.fleet).empty());  // no sample taken yet: no vitals
  fx.fleet->with_running(std::make_unique<ScriptedRunning>(&answers));
  fx.fleet->vitals_sampler()->sample();

  auto first = hk::refresh_pass(*fx.fleet);
  ASSERT_EQ(first.size(), 2u);
  auto* row = std::get_if<FleetEvent::NodeChanged>(&first[0].v);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->node.is_local);
  EXPECT_EQ(row->node.running, "llama");
  auto* vitals = std::get_if<FleetEvent::Vitals>(&first[1].v);
  ASSERT_TRUE(vitals);
  EXPECT_EQ(vitals->node, nid(0x80));

  auto same = hk::refresh_pass(*fx.fleet);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FleetEvent::Vitals>(same[0].v));
  auto stopped = hk::refresh_pass(*fx.fleet);  // the runtime stopped answering: a change to nothing
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(std::get<FleetEvent::NodeChanged>(stopped[0].v).node.running, std::nullopt);
  EXPECT_EQ(samples, 1);  // the passes published the sampler's one sample and took none
}

TEST(Housekeeping, APrunePassReportsEachNodeThatLeftTheListOnce) {
  Fixture fx;
  fx.pin(0x01);
  fx.fleet->observe(beacon(0x01, "pinned"));
  fx.fleet->observe(beacon(0x02, "stale"));
  fx.fleet->record_vouches(nid(0x01), {vouched(0x03)});
  fx.clock->advance(120s);
  fx.fleet->observe(beacon(0x04, "fresh"));
  auto gone = hk::prune_pass(*fx.fleet);
  EXPECT_EQ(gone, (std::vector<FleetEvent>{{FleetEvent::NodeGone{nid(0x02)}}, {FleetEvent::NodeGone{nid(0x03)}}}));
  EXPECT_TRUE(hk::prune_pass(*fx.fleet).empty());
}

// Between passes a row can change with no message of its own: a sighting ages, a dial fails,
// a pin is removed from the command line. Each pass after the first tells the page.
TEST(Housekeeping, APrunePassPublishesEachRowWhoseStandingChangedSinceTheLast) {
  Fixture fx;
  fx.pin(0x01);
  fx.pin(0x02);
  fx.fleet->observe(beacon(0x01, "aging"));
  fx.fleet->observe(beacon(0x02, "removed"));
  fx.fleet->record_report(report(0x02));
  auto first = hk::prune_pass(*fx.fleet, std::nullopt);
  EXPECT_TRUE(first.events.empty());  // the first pass only learns where things stand
  auto quiet = hk::prune_pass(*fx.fleet, first.standing);
  EXPECT_TRUE(quiet.events.empty());

  fx.clock->advance(120s);  // 0x01's sighting ages out of paired
  ASSERT_TRUE(fx.pins.remove(nid(0x02)).ok());  // `peer remove` here: 0x02 is only discovered now
  fx.fleet->observe(beacon(0x02, "removed"));
  auto changed = hk::prune_pass(*fx.fleet, quiet.standing);
  ASSERT_EQ(changed.events.size(), 2u);
  auto* aged = std::get_if<FleetEvent::NodeChanged>(&changed.events[0].v);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->node.id, nid(0x01));
  EXPECT_EQ(aged->node.pairing, fleet::node::PairingState::Unreachable);
  EXPECT_FALSE(aged->node.launchability.can_launch);
  auto* unpinned = std::get_if<FleetEvent::NodeChanged>(&changed.events[1].v);
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(unpinned->node.id, nid(0x02));
  EXPECT_EQ(unpinned->node.pairing, fleet::node::PairingState::Discovered);
  EXPECT_TRUE(hk::prune_pass(*fx.fleet, changed.standing).events.empty());
}

// The standing of each row as listed.
hk::Standing standing_of(const std::vector<fleet::node::NodeDescriptor>& rows) {
  hk::Standing out;
  for (const auto& row : rows) out.emplace(row.id, std::pair{row.pairing, row.launchability.can_launch});
  return out;
}

// The prune compares standings without building the rows: they must be the rows' own, in
// each way a machine can be listed.
TEST(Housekeeping, StandingsAreThoseOfTheListedRows) {
  Fixture fx;
  for (std::uint8_t b = 0x01; b <= 0x07; ++b) fx.pin(b);
  fx.fleet->observe(beacon(0x05, "aged"));
  fx.clock->advance(120s);
  auto unable = report(0x01);
  unable.can_launch = false;
  fx.fleet->record_report(unable);                        // reported, cannot launch
  fx.fleet->record_report(report(0x02));                  // reported
  fx.fleet->observe(beacon(0x03, "seen"));                // seen lately
  fx.fleet->observe(beacon(0x04, "failed"));              // seen, but its last dial failed
  fx.fleet->clear_report(nid(0x04));
  fx.fleet->observe(beacon(0x06, "busy", {"10.0.0.6"}, 34334, false));  // seen, cannot launch
  // 0x05 was seen long ago, 0x07 never.
  fx.fleet->observe(beacon(0x08, "discovered"));
  fx.fleet->observe(beacon(0x09, "discovered busy", {"10.0.0.9"}, 34334, false));
  auto far = vouched(0x0a);
  far.can_launch = false;
  fx.fleet->record_vouches(nid(0x02), {far, vouched(0x0b), vouched(0x03)});
  auto rows = fx.fleet->rows();
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(fx.fleet->standings(), standing_of(rows));
  ASSERT_TRUE(fx.pins.remove(nid(0x03)).ok());  // vouched for, and no longer pinned
  EXPECT_EQ(fx.fleet->standings(), standing_of(fx.fleet->rows()));
}

TEST(Housekeeping, TheLoopsPublishOnTheirFirstTickAndTheRefreshOnlyWhileSomeoneListens) {
  Fixture fx;
  runtime::Runtime rt(2);
  std::atomic<int> samples{0};
  fx.fleet->with_vitals(std::make_unique<CountingVitals>(&samples));
  fx.fleet->observe(beacon(0x02, "stale"));
  fx.clock->advance(120s);

  // Nobody subscribed: the refresh sets no timer and asks the sampler for nothing.
  auto quiet = runtime::Broadcast<msg::server::ServerMsg>::make(8);
  runtime::spawn(rt.executor(), "refresh", hk::refresh_loop(quiet, fx.fleet, fx.clock, rt.blocking()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fx.clock->sleepers(), 0u);
  fx.fleet->vitals_sampler()->sample();

  Listener l;
  runtime::spawn(rt.executor(), "refresh", hk::refresh_loop(l.events, fx.fleet, fx.clock, rt.blocking()));
  runtime::spawn(rt.executor(), "prune", hk::prune_loop(fx.fleet, l.events, fx.clock, rt.blocking()));
  std::vector<FleetEvent> got;
  for (int i = 0; i < 2000 && got.size() < 2; ++i) {
    std::this_thread::sleep_for(1ms);
    for (auto& e : l.drain()) got.push_back(std::move(e));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(std::find(got.begin(), got.end(), FleetEvent{FleetEvent::NodeGone{nid(0x02)}}), got.end());
  EXPECT_EQ(samples, 1);
  rt.shutdown();
}

class ScriptedDiscovery final : public discovery::DiscoveryBrowser, public discovery::Advertiser {
 public:
  std::optional<base::Error> browse_fails, advertise_fails;
  std::vector<discovery::Beacon> beacons;
  std::vector<std::string> calls;

  std::size_t room = discovery::kBeaconRoom;

  base::Result<discovery::BeaconReceiver> browse(discovery::Pinned) override {
    calls.push_back("browse");
    if (browse_fails) return base::fail(*browse_fails);
    auto tx = discovery::BeaconChannel::make(room);
    auto rx = tx.subscribe();
    for (auto& b : beacons) tx.send(b);
    return rx;  // the sender goes now: the stream ends after the beacons
  }
  base::Status advertise(const discovery::Beacon&) override {
    calls.push_back("advertise");
    if (advertise_fails) return base::fail(*advertise_fails);
    return {};
  }
  base::Status withdraw() override { return {}; }
};

// Runs the observer to its end (the scripted stream closes after its beacons).
void observe(Fixture& fx, runtime::Runtime& rt, std::shared_ptr<ScriptedDiscovery> d, Listener& l) {
  rt.block_on(agent::daemon::observe_discovery(beacon(0x80, "me"), d, d, fx.fleet, l.events, fx.clock, rt.blocking()));
}

TEST(DiscoveryObserver, BrowsesThenAdvertisesAndPublishesOnlyFirstListings) {
  Fixture fx;
  runtime::Runtime rt(2);
  Listener l;
  Said said;
  fx.pin(0x03);
  auto d = std::make_shared<ScriptedDiscovery>();
  d->advertise_fails = base::Error("no multicast route");
  d->beacons = {beacon(0x01, "new"), beacon(0x01, "renamed"), beacon(0x80, "me"), beacon(0x03, "already-pinned")};
  observe(fx, rt, d, l);

  EXPECT_EQ(d->calls, (std::vector<std::string>{"browse", "advertise"}));
  EXPECT_EQ(said.get(), "could not advertise on this network: no multicast route\n");
  auto events = l.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto& row = std::get<FleetEvent::NodeChanged>(events[0].v).node;
  EXPECT_EQ(row.id, nid(0x01));
  EXPECT_EQ(row.name.str(), "new");
  EXPECT_EQ(fx.fleet->nodes()[1].name.str(), "already-pinned");  // folded in all the same

  auto broken = std::make_shared<ScriptedDiscovery>();
  broken->browse_fails = base::Error("browsing for agents");
  said.clear();
  observe(fx, rt, broken, l);
  EXPECT_EQ(broken->calls, std::vector<std::string>{"browse"});
  EXPECT_EQ(said.get(),
            "discovery unavailable: browsing for agents\n  peers will not appear on their own; use `corvanectl peer "
            "add <host>` instead\n");
}

// A newcomer to a full table of strangers is listed, and the stranger it displaced leaves the
// list: the page hears of both in the same pass, and of nothing for beacons of listed nodes.
TEST(DiscoveryObserver, ANewcomerToAFullTableIsListedAndTheStrangerItDisplacedIsGone) {
  Fixture fx;
  std::vector<discovery::Beacon> flood;
  for (int n = 0; n < 256; ++n) {
    auto b = beacon(0x01, "stranger");
    NodeId::Bytes bytes{};
    bytes[1] = static_cast<std::uint8_t>(n >> 8);
    bytes[2] = static_cast<std::uint8_t>(n);
    b.id = NodeId::from_bytes(bytes);
    b.source = boost::asio::ip::make_address("10.1.0." + std::to_string(n % 64 + 1));
    flood.push_back(b);
  }
  const NodeId first = flood.front().id;
  EXPECT_EQ(hk::sightings_pass(*fx.fleet, flood).size(), 256u);
  fx.clock->advance(1s);
  EXPECT_TRUE(hk::sightings_pass(*fx.fleet, {flood.back()}).empty());
  auto newcomer = beacon(0x50, "newcomer");
  newcomer.source = boost::asio::ip::make_address("10.2.0.1");
  auto events = hk::sightings_pass(*fx.fleet, {newcomer});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<FleetEvent::NodeGone>(events[0].v).node, first);
  EXPECT_EQ(std::get<FleetEvent::NodeChanged>(events[1].v).node.id, nid(0x50));
  EXPECT_EQ(std::get<FleetEvent::NodeChanged>(events[1].v).node, *fx.fleet->row(nid(0x50)));
}

TEST(DiscoveryObserver, BeaconsBeyondTheChannelAreDroppedOldestFirstAndToldInOneLine) {
  Fixture fx;
  runtime::Runtime rt(2);
  Listener l;
  Said said;
  auto d = std::make_shared<ScriptedDiscovery>();
  d->room = 4;
  for (int i = 1; i <= 10; ++i) d->beacons.push_back(beacon(static_cast<std::uint8_t>(i), "node"));
  observe(fx, rt, d, l);

  EXPECT_EQ(said.get(), "discovery: dropped 6 beacons that came faster than the fleet could take them\n");
  EXPECT_EQ(fx.fleet->node_ids(), (std::vector<NodeId>{nid(0x80), nid(0x07), nid(0x08), nid(0x09), nid(0x0a)}));
}

TEST(DiscoveryObserver, DropsAreToldAtOnceThenGatheredForAMinute) {
  Said said;
  hk::DropReport drops;
  const runtime::Clock::time_point t0{std::chrono::hours(1)};
  drops.add(0, t0);
  EXPECT_EQ(said.get(), "");  // nothing lost: nothing said
  drops.add(3, t0);
  drops.add(2, t0 + 10s);
  drops.add(4, t0 + 59s);
  drops.add(1, t0 + 60s);
  drops.add(5, t0 + 61s);
  drops.flush();
  drops.flush();
  EXPECT_EQ(said.get(),
            "discovery: dropped 3 beacons that came faster than the fleet could take them\n"
            "discovery: dropped 7 beacons that came faster than the fleet could take them\n"
            "discovery: dropped 5 beacons that came faster than the fleet could take them\n");
}

TEST(SpawnAll, StartsTheObserverAndBothLoops) {
  Fixture fx;
  runtime::Runtime rt(2);
  std::atomic<int> samples{0};
  fx.fleet->with_vitals(std::make_unique<CountingVitals>(&samples));
  auto d = std::make_shared<ScriptedDiscovery>();
  d->beacons = {beacon(0x01, "new")};
  Listener l;
  agent::daemon::spawn_all(rt.executor(), rt.blocking(), fx.clock, fx.fleet, l.events,
                           agent::daemon::Discovery{d, d}, beacon(0x80, "me"));
  bool listed = false, sampled = false;
  for (int i = 0; i < 5000 && !(listed && sampled); ++i) {
    std::this_thread::sleep_for(1ms);
    // The refresh ticks on the test's clock: a few periods, far short of any sighting going stale.
    if (i % 500 == 499) fx.clock->advance(agent::daemon::housekeeping::kRefreshEvery);
    for (auto& e : l.drain()) {
      if (auto* c = std::get_if<FleetEvent::NodeChanged>(&e.v)) listed = listed || c->node.id == nid(0x01);
      if (auto* v = std::get_if<FleetEvent::Vitals>(&e.v)) sampled = sampled || v->node == nid(0x80);
    }
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(sampled);
  EXPECT_EQ(fx.fleet->node_ids(), (std::vector<NodeId>{nid(0x80), nid(0x01)}));
  // A loop may still await a pool job when the runtime stops: its frame goes with the runtime,
  // and with it the last hold on the fleet, whose sampler's signal belongs to that runtime.
  fx.fleet.reset();
  rt.shutdown();
}

}  // namespace
