// The fleet's tables: admission of sightings, pruning ages, reports, the running-recipe
// cache and the classification of a dialled address.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace fleettest;
using fleet::node::PairingState;

std::vector<NodeId> ids_of(fleet::LocalFleet& f) { return f.node_ids(); }

bool listed(fleet::LocalFleet& f, std::uint8_t b) {
  auto ids = ids_of(f);
  return std::find(ids.begin(), ids.end(), nid(b)) != ids.end();
}

TEST(LocalFleet, ObserveIgnoresItsOwnBeaconAndReplacesAWholeBeaconOnTheNextSighting) {
  Fixture fx;
  fx.fleet->observe(beacon(0x80, "me"));
  EXPECT_EQ(fx.fleet->nodes().size(), 1u);

  fx.fleet->observe(beacon(0x10, "first", {"10.0.0.2"}, 4000, true));
  fx.clock->advance(100s);
  auto second = beacon(0x10, "second", {"10.0.0.3", "10.0.0.4"}, 4001, false);
  second.accelerator = "other";
  fx.fleet->observe(second);
  auto rows = fx.fleet->nodes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name.str(), "second");
  EXPECT_EQ(rows[1].addresses.size(), 2u);
  EXPECT_EQ(rows[1].accelerator, "other");
  EXPECT_FALSE(rows[1].launchability.can_launch);
  // seen_at was renewed: 100 s after the second sighting it is still there, at 120 s gone.
  fx.clock->advance(119s);
  fx.fleet->prune();
  EXPECT_TRUE(listed(*fx.fleet, 0x10));
  fx.clock->advance(1s);
  fx.fleet->prune();
  EXPECT_FALSE(listed(*fx.fleet, 0x10));
}

// Ids that sort below every one-byte id: 0x00, then the number in two bytes.
NodeId many_id(int n) {
  NodeId::Bytes bytes{};
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = static_cast<std::uint8_t>(n);
  return NodeId::from_bytes(bytes);
}

discovery::Beacon numbered(int n, std::string name = "n") {
  auto b = beacon(0, std::move(name));
  b.id = many_id(n);
  return b;
}

const fleet::node::NodeDescriptor* row_of(const std::vector<fleet::node::NodeDescriptor>& rows, const NodeId& who) {
  for (const auto& r : rows)
    if (r.id == who) return &r;
  return nullptr;
}

TEST(LocalFleet, AdmitsNewUnpinnedAgentsOnlyBelow256Sightings) {
  Fixture fx;
  fx.pin(0xfe);
  for (int i = 0; i < 255; ++i) fx.fleet->observe(numbered(i));
  fx.fleet->observe(numbered(255, "256th"));  // 255 held: admitted
  EXPECT_TRUE(row_of(fx.fleet->nodes(), many_id(255)));
  fx.fleet->observe(numbered(256, "unpinned"));  // 256 held: refused
  EXPECT_FALSE(row_of(fx.fleet->nodes(), many_id(256)));
  fx.fleet->observe(beacon(0xfe, "pinned"));  // pinned: admitted, 257 held
  auto rows = fx.fleet->nodes();
  EXPECT_EQ(rows.size(), 1u + 257u);
  EXPECT_EQ(row_of(rows, nid(0xfe))->pairing, PairingState::Paired);
  fx.fleet->observe(numbered(5, "renamed"));  // already present: always folded in
  EXPECT_EQ(row_of(fx.fleet->nodes(), many_id(5))->name.str(), "renamed");

  fx.break_pins();  // at the limit, unreadable pins refuse every new agent
  fx.fleet->observe(beacon(0xfe - 1, "new"));
  EXPECT_FALSE(row_of(fx.fleet->nodes(), nid(0xfe - 1)));
}

TEST(LocalFleet, PruneKeepsPinnedSightingsAndKeepsEverySightingWhileThePinsCannotBeRead) {
  Fixture fx;
  fx.pin(0x01);
  fx.fleet->observe(beacon(0x01, "pinned"));
  fx.fleet->observe(beacon(0x02, "old"));
  fx.clock->advance(1000s);
  fx.fleet->observe(beacon(0x03, "new"));
  fx.fleet->record_vouches(nid(0x01), {vouched(0x09)});
  fx.clock->advance(120s);

  fx.break_pins();
  fx.fleet->prune();
  EXPECT_TRUE(listed(*fx.fleet, 0x02));
  EXPECT_TRUE(listed(*fx.fleet, 0x03));
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x09)));  // vouches still expire

  std::filesystem::remove(fx.pins.path);
  fx.pin(0x01);  // readable again
  fx.fleet->prune();
  EXPECT_EQ(ids_of(*fx.fleet), (std::vector<NodeId>{nid(0x80), nid(0x01)}));
  EXPECT_EQ(fx.fleet->nodes()[1].pairing, PairingState::Unreachable);  // 1120 s old sighting
}

TEST(LocalFleet, VouchesExpireAt120SecondsAndTargetsWithoutVouchersLeave) {
  Fixture fx;
  fx.fleet->record_vouches(nid(0x01), {vouched(0x09), vouched(0x0a)});
  fx.clock->advance(60s);
  fx.fleet->record_vouches(nid(0x02), {vouched(0x0a)});
  fx.clock->advance(59s);
  fx.fleet->expire_vouches();  // 119 s: all stay
  EXPECT_TRUE(fx.fleet->vouch_for(nid(0x09)));
  fx.clock->advance(1s);
  fx.fleet->expire_vouches();  // 120 s: voucher 1's go, 0x09 leaves, 0x0a keeps voucher 2
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x09)));
  auto left = fx.fleet->vouch_for(nid(0x0a));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->first, nid(0x02));
}

TEST(LocalFleet, ASecondReportReplacesTheFirstAndClearingForgetsIt) {
  Fixture fx;
  auto r1 = report(0x01);
  r1.name = "first";
  auto r2 = report(0x01, LinkClass::InfiniBand);
  r2.name = "second";
  fx.fleet->record_report(r1);
  fx.fleet->record_report(r2);
  auto reports = fx.fleet->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports.at(nid(0x01)).first, r2);
  fx.fleet->clear_report(nid(0x01));
  fx.fleet->clear_report(nid(0x02));
  EXPECT_TRUE(fx.fleet->reports().empty());
}

TEST(LocalFleet, RefreshRunningReportsOnlyChangesAndKeepsNoChangeApartFromChangeToNothing) {
  Fixture fx;
  EXPECT_EQ(fx.fleet->refresh_running(), std::nullopt);  // no source
  std::deque<std::optional<std::string>> answers{std::nullopt, std::nullopt, "llama", "llama", std::nullopt};
  fx.fleet->with_running(std::make_unique<ScriptedRunning>(&answers));
  using fleet::RunningChange;
  EXPECT_EQ(fx.fleet->refresh_running(), std::nullopt);
  EXPECT_EQ(fx.fleet->refresh_running(), std::nullopt);
  EXPECT_EQ(fx.fleet->refresh_running(), RunningChange{"llama"});
  EXPECT_EQ(fx.fleet->nodes()[0].running, "llama");
  EXPECT_EQ(fx.fleet->refresh_running(), std::nullopt);
  EXPECT_EQ(fx.fleet->refresh_running(), RunningChange{std::nullopt});
  EXPECT_EQ(fx.fleet->nodes()[0].running, std::nullopt);
}

TEST(LocalFleet, ClassifiesAPeerAddressByTheDottedPrefixOfOwnAddresses) {
  Fixture fx;
  EXPECT_EQ(fx.fleet->classify_peer_address("192.168.1.40"), LinkClass::Wireless);
  EXPECT_EQ(fx.fleet->classify_peer_address("10.0.0.99"), LinkClass::Roce);
  EXPECT_EQ(fx.fleet->classify_peer_address("172.16.0.1"), LinkClass::Unverified);
  EXPECT_EQ(fx.fleet->classify_peer_address("fe80::1"), LinkClass::Unverified);  // no own text without "."

  auto facts = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{
      .id = nid(0x80),
      .name = fleet::DisplayName("x"),
      .addresses = {addr("10.0.0.5", LinkClass::Roce), addr("fd00::5", LinkClass::Ethernet),
                    addr("fd00::6", LinkClass::InfiniBand)},
  });
  fleet::LocalFleet v6(fleet::LocalNode{.pins = fx.pins, .facts = std::move(facts), .os = "Linux"}, fx.clock);
  EXPECT_EQ(v6.classify_peer_address("2001:db8::9"), LinkClass::Ethernet);  // the first without "."
}

}  // namespace
