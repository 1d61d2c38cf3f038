// The node list: this node first with every member, then pinned peers, discovered agents and
// vouched machines, each listed once; and the dialler's targets.

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/fleet/peer_reports.hpp"
#include "core/version.hpp"
#include "fixture.hpp"

namespace {

using namespace fleettest;
using fleet::node::NodeDescriptor;
using fleet::node::PairingState;

TEST(Listing, WithNothingKnownListsOnlyThisNodeWithEveryMember) {
  Fixture fx;
  auto rows = fx.fleet->nodes();
  ASSERT_EQ(rows.size(), 1u);
  const auto& me = rows[0];
  EXPECT_EQ(me.id, nid(0x80));
  EXPECT_TRUE(me.is_local);
  EXPECT_EQ(me.pairing, PairingState::Paired);
  EXPECT_EQ(me.name.str(), "this-box");
  EXPECT_EQ(me.addresses, fx.fleet->addresses());
  EXPECT_EQ(me.agent_version, version::kVersion);
  EXPECT_EQ(me.accelerator, "GB10");
  EXPECT_EQ(me.os, "Linux");
  EXPECT_EQ(me.launchability, (fleet::node::Launchability{true, ""}));
  // No source plugged in: every figure unsupported, docker not ok, uptime 0.
  EXPECT_EQ(me.vitals, fleet::node::NodeVitals{});
  EXPECT_FALSE(me.vouched_by);
  EXPECT_FALSE(me.reached_via);

  // A listing shows the sampler's latest and never takes a sample itself.
  std::atomic<int> calls{0};
  fx.fleet->with_vitals(std::make_unique<CountingVitals>(&calls));
  EXPECT_EQ(fx.fleet->nodes()[0].vitals, fleet::node::NodeVitals{});
  fx.fleet->vitals_sampler()->sample();
  EXPECT_EQ(fx.fleet->nodes()[0].vitals->agent_uptime_s, 7u);
  EXPECT_EQ(fx.fleet->row(nid(0x80))->vitals->agent_uptime_s, 7u);
  EXPECT_EQ(calls, 1);
}

TEST(Listing, PinnedPeersArePairedWithAReportOrAFreshSightingAndUnreachableOtherwise) {
  Fixture fx;
  fx.pin(0x01, "10.1.1.1", "pin-one");  // report, never seen
  fx.pin(0x02, "10.1.1.2", "pin-two");  // seen only
  fx.pin(0x03, std::nullopt, "pin-three");  // neither, no address
  fx.pin(0x04, "10.1.1.4", "pin-four");  // report without addresses, and seen
  fx.pin(0x05, "10.1.1.5", "pin-five");  // neither, with a last address
  fx.fleet->record_report(report(0x01, LinkClass::Ethernet, {addr("10.1.1.1", LinkClass::Ethernet, 10000)}));
  fx.fleet->record_report(report(0x04, LinkClass::InfiniBand));
  fx.fleet->observe(beacon(0x02, "seen-two", {"10.2.0.2", "fd00::2"}));
  fx.fleet->observe(beacon(0x04, "seen-four"));

  auto rows = fx.fleet->nodes();
  ASSERT_EQ(rows.size(), 6u);
  const auto &one = rows[1], &two = rows[2], &three = rows[3], &four = rows[4], &five = rows[5];
  EXPECT_EQ(one.pairing, PairingState::Paired);
  EXPECT_EQ(one.name.str(), "pin-one");  // the pin's name, not the report's
  EXPECT_EQ(one.os, "Linux");
  EXPECT_EQ(one.accelerator, "H100");
  EXPECT_EQ(one.addresses, (std::vector<NodeAddress>{addr("10.1.1.1", LinkClass::Ethernet, 10000)}));

  EXPECT_EQ(two.pairing, PairingState::Paired);
  EXPECT_EQ(two.name.str(), "seen-two");
  EXPECT_EQ(two.os, "");
  EXPECT_FALSE(two.vitals);
  EXPECT_EQ(two.addresses, (std::vector<NodeAddress>{{"", "10.2.0.2", 0, LinkClass::Unverified, {}, false},
                                                     {"", "fd00::2", 0, LinkClass::Unverified, {}, false}}));

  EXPECT_EQ(three.pairing, PairingState::Unreachable);
  EXPECT_EQ(three.launchability, (fleet::node::Launchability{false, "not reachable right now"}));
  EXPECT_TRUE(three.addresses.empty());
  EXPECT_EQ(five.pairing, fleet::node::PairingState::Unreachable);
  EXPECT_EQ(five.addresses, (std::vector<NodeAddress>{{"", "10.1.1.5", 0, LinkClass::Unverified, {}, false}}));

  EXPECT_EQ(four.name.str(), "seen-four");  // the sighting's name over the report's
  EXPECT_EQ(four.addresses, (std::vector<NodeAddress>{{"", "10.1.1.4", 0, LinkClass::InfiniBand, {}, true}}));
  for (const auto& r : rows) EXPECT_EQ(r.is_local, &r == &rows[0]);

  // The sighting of 0x02 ages: paired below 120 s, unreachable from 120 s on.
  fx.clock->advance(119s);
  EXPECT_EQ(fx.fleet->nodes()[2].pairing, PairingState::Paired);
  fx.clock->advance(1s);
  auto later = fx.fleet->nodes();
  EXPECT_EQ(later[2].pairing, PairingState::Unreachable);
  EXPECT_EQ(later[1].pairing, PairingState::Paired);  // reports are never aged
  // An unreachable row claims no launch, whatever its stale beacon said.
  EXPECT_EQ(later[2].launchability, (fleet::node::Launchability{false, "not reachable right now"}));
  EXPECT_EQ(later[2].accelerator, "GB10");
}

// A machine discovery still sees but that the dialler could not reach (its cable pulled, or
// it dropped this node's pin) is unreachable until a dial reaches it again.
TEST(Listing, ASeenPeerTheDiallerFailedToReachIsUnreachableUntilReachedAgain) {
  Fixture fx;
  fx.pin(0x02, "10.1.1.2");
  fx.fleet->observe(beacon(0x02, "seen-two"));
  EXPECT_EQ(fx.fleet->rows()[1].pairing, PairingState::Paired);
  fx.fleet->clear_report(nid(0x02));
  auto lost = fx.fleet->rows()[1];
  EXPECT_EQ(lost.pairing, PairingState::Unreachable);
  EXPECT_EQ(lost.launchability, (fleet::node::Launchability{false, "not reachable right now"}));
  fx.fleet->observe(beacon(0x02, "seen-two"));  // a fresh beacon alone does not undo it
  EXPECT_EQ(fx.fleet->rows()[1].pairing, PairingState::Unreachable);
  fx.fleet->record_report(report(0x02));
  EXPECT_EQ(fx.fleet->rows()[1].pairing, PairingState::Paired);
  fx.fleet->clear_report(nid(0x02));
  fx.fleet->record_report(report(0x02));
  fx.fleet->clear_report(nid(0x03));  // never pinned: no row appears
  EXPECT_EQ(fx.fleet->rows().size(), 2u);

  // One that answered and refused this node's certificate says so, under the name it is
  // listed by; each failure tells its own kind, and a report ends it.
  const std::string distrusts = "seen-two no longer trusts this machine (it may have removed it); pair again";
  fx.fleet->clear_report(nid(0x02), true);
  EXPECT_TRUE(fx.fleet->still_unanswered(nid(0x02), true));
  EXPECT_FALSE(fx.fleet->still_unanswered(nid(0x02)));
  EXPECT_EQ(fx.fleet->rows()[1].pairing, PairingState::Unreachable);
  EXPECT_EQ(fx.fleet->rows()[1].launchability, (fleet::node::Launchability{false, distrusts}));
  EXPECT_EQ(fx.fleet->nodes()[1].launchability, (fleet::node::Launchability{false, distrusts}));
  fx.fleet->clear_report(nid(0x02));
  EXPECT_EQ(fx.fleet->rows()[1].launchability, (fleet::node::Launchability{false, "not reachable right now"}));
  fx.fleet->clear_report(nid(0x02), true);
  fx.fleet->record_report(report(0x02));
  EXPECT_EQ(fx.fleet->rows()[1].pairing, PairingState::Paired);
  EXPECT_FALSE(fx.fleet->still_unanswered(nid(0x02), true));
}

TEST(Listing, EachMachineIsListedOnceInPhaseOrder) {
  Fixture fx;
  fx.pin(0x05);
  fx.fleet->record_report(report(0x05));
  fx.fleet->observe(beacon(0x05, "pinned-and-seen"));
  fx.fleet->observe(beacon(0x06, "seen-and-vouched", {"10.0.0.6"}, 34334, false));
  fx.fleet->observe(beacon(0x01, "seen-low-id"));
  fx.fleet->record_vouches(nid(0x05), {vouched(0x06), vouched(0x07), vouched(0x02), vouched(0x80)});
  fx.fleet->record_vouches(nid(0x09), {vouched(0x05)});  // a voucher about a pinned machine

  auto rows = fx.fleet->nodes();
  std::vector<NodeId> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // own; pinned 05; discovered 01, 06; vouched-only 02, 07 (own id 80 never twice).
  EXPECT_EQ(ids, (std::vector<NodeId>{nid(0x80), nid(0x05), nid(0x01), nid(0x06), nid(0x02), nid(0x07)}));
  EXPECT_EQ(rows[1].vouched_by, nid(0x09));
  EXPECT_EQ(rows[2].pairing, PairingState::Discovered);
  EXPECT_FALSE(rows[2].vouched_by);
  EXPECT_EQ(rows[3].vouched_by, nid(0x05));
  EXPECT_EQ(rows[3].launchability, (fleet::node::Launchability{false, "this node reports it cannot run models"}));
  const auto& only_vouched = rows[4];
  EXPECT_EQ(only_vouched.pairing, PairingState::Vouched);
  EXPECT_EQ(only_vouched.name.str(), "vouched-2");
  EXPECT_EQ(only_vouched.os, "Linux");
  EXPECT_EQ(only_vouched.vouched_by, nid(0x05));
  EXPECT_EQ(only_vouched.reached_via, nid(0x05));  // 05 is reported and says it reaches 02
}

// The row of one machine is built from lookups of that machine alone: it must be the row the
// listing shows, whatever kind of row it is.
TEST(Listing, OneMachinesRowIsTheRowTheListingShows) {
  Fixture fx;
  fx.pin(0x01, "10.1.1.1");  // reported, and vouched for
  fx.pin(0x02, "10.1.1.2");  // seen, then its dial failed
  fx.pin(0x03, "10.1.1.3");  // refused this node
  fx.pin(0x04);              // neither reported nor seen
  fx.pin(0x05);              // seen lately
  fx.fleet->record_report(report(0x01, LinkClass::Roce));
  fx.fleet->observe(beacon(0x02, "seen-two"));
  fx.fleet->clear_report(nid(0x02));
  fx.fleet->clear_report(nid(0x03), true);
  fx.fleet->observe(beacon(0x05, "seen-five"));
  fx.fleet->observe(beacon(0x06, "discovered-and-vouched"));
  fx.fleet->record_vouches(nid(0x01), {vouched(0x06), vouched(0x07, true, 30), vouched(0x01), vouched(0x80)});
  fx.fleet->record_vouches(nid(0x09), {vouched(0x01), vouched(0x08)});  // 09 is not reported: no route

  const auto rows = fx.fleet->rows();
  std::vector<PairingState> kinds;
  for (const auto& r : rows) {
    kinds.push_back(r.pairing);
    if (r.is_local) continue;
    EXPECT_EQ(fx.fleet->row(r.id), std::optional<NodeDescriptor>(r)) << r.name.str();
  }
  EXPECT_EQ(kinds, (std::vector<PairingState>{PairingState::Paired, PairingState::Paired, PairingState::Unreachable,
                                              PairingState::Unreachable, PairingState::Unreachable,
                                              PairingState::Paired, PairingState::Discovered, PairingState::Vouched,
                                              PairingState::Vouched}));
  // This node's row as listed, with the sampler's latest (none here).
  NodeDescriptor own = rows[0];
  own.vitals = fleet::node::NodeVitals{};
  EXPECT_EQ(fx.fleet->row(nid(0x80)), std::optional<NodeDescriptor>(own));
  EXPECT_EQ(fx.fleet->row(nid(0x42)), std::nullopt);
}

TEST(Listing, VouchedMachinesShowVitalsUpTo120SecondsOldAndNoRouteWhenTheVoucherIsSilent) {
  Fixture fx;
  fx.fleet->record_vouches(nid(0x01), {vouched(0x02, true, 120), vouched(0x03, true, 121), vouched(0x04, true)});
  auto rows = fx.fleet->nodes();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[1].vitals);
  EXPECT_FALSE(rows[2].vitals);
  EXPECT_FALSE(rows[3].vitals);
  // Voucher 01 was never dialled successfully: no route, but the statement is shown.
  EXPECT_EQ(rows[1].vouched_by, nid(0x01));
  EXPECT_FALSE(rows[1].reached_via);
}

TEST(Listing, UnreadablePinsDropPinnedRowsButKeepSeenAndVouchedMachines) {
  Fixture fx;
  fx.pin(0x01);
  fx.fleet->observe(beacon(0x01, "was-pinned"));
  fx.fleet->record_vouches(nid(0x02), {vouched(0x03)});
  EXPECT_TRUE(fx.fleet->nodes()[0].alerts.empty());
  fx.break_pins();
  auto rows = fx.fleet->nodes();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].pairing, PairingState::Discovered);
  EXPECT_EQ(rows[2].pairing, PairingState::Vouched);
  EXPECT_FALSE(fx.fleet->dialable_peers().ok());
  // Not a fleet without peers: this node's row says the pins could not be read, and why.
  ASSERT_EQ(rows[0].alerts.size(), 1u);
  EXPECT_EQ(rows[0].alerts[0].severity, fleet::node::Severity::Critical);
  EXPECT_TRUE(rows[0].alerts[0].detail.starts_with("paired machines are not listed: parsing "))
      << rows[0].alerts[0].detail;
  std::filesystem::remove(fx.pins.path);  // mended: the alert goes with the next listing
  EXPECT_TRUE(fx.fleet->nodes()[0].alerts.empty());
}

TEST(Listing, DialablePeersPreferTheBeaconsFirstAddressAndPortOverThePinsLastAddress) {
  Fixture fx;
  fx.pin(0x01, "10.9.9.9");  // seen with addresses
  fx.pin(0x02, "10.2.2.2");  // seen without addresses
  fx.pin(0x03, "10.3.3.3");  // not seen
  fx.pin(0x04);              // neither: left out
  fx.fleet->observe(beacon(0x01, "one", {"10.1.0.1", "10.1.0.2"}, 4444));
  fx.fleet->observe(beacon(0x02, "two", {}, 5555));
  fx.fleet->observe(beacon(0x05, "unpinned"));
  auto targets = fx.fleet->dialable_peers();
  ASSERT_TRUE(targets.ok());
  ASSERT_EQ(targets->size(), 3u);
  // The sighting's instant goes with a peer discovery saw, for the dialler's back-off.
  const auto seen_at = (*targets)[0].seen_at;
  EXPECT_TRUE(seen_at.has_value());
  // The pin's address is tried next, in the same pass, should the sighted one fail.
  EXPECT_EQ(*targets, (std::vector<fleet::DialTarget>{{nid(0x01), "10.1.0.1", 4444, seen_at, {{"10.9.9.9", {}}}},
                                                      {nid(0x02), "10.2.2.2", 5555, seen_at, {}},
                                                      {nid(0x03), "10.3.3.3", std::nullopt, std::nullopt, {}}}));
}

// A listing reads the reports without each peer's vouch list (a copy of the fleet per peer),
// and with every other member as recorded: a member left behind would vanish from the rows.
TEST(Listing, ReportsAreReadForListingAsRecordedBarTheirVouchLists) {
  fleet::PeerReports peers;
  fleet::PeerReport full = report(0x01, LinkClass::InfiniBand, {addr("10.1.1.1", LinkClass::InfiniBand, 200000)});
  full.vitals = fleet::node::NodeVitals{};
  full.vitals->docker_ok = true;
  full.vouched = std::vector{vouched(0x02), vouched(0x03)};
  peers.record(full, fleet::Instant{} + 5s);
  peers.record(report(0x04), fleet::Instant{} + 7s);
  fleet::Reports expected = peers.reports();
  ASSERT_EQ(expected.size(), 2u);
  for (auto& [id, entry] : expected) entry.first.vouched.reset();
  EXPECT_EQ(peers.reports_without_vouches(), expected);
}

}  // namespace
