// The fleet's tables: admission of sightings, pruning ages, reports, the running-recipe
// cache and the classification of a dialled address.

#include <set>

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

// Strangers' sightings are bounded in all and per address they were heard from; a newcomer is
// never refused: it displaces the stranger heard from least recently, of the address holding
// the most (of equals, the one whose least recent is oldest). Pinned nodes displace nobody.
TEST(LocalFleet, StrangersAreBoundedInAllAndPerSourceAndANewcomerDisplacesTheLeastRecentlyHeard) {
  Fixture fx;
  fx.pin(0xfe);
  auto from = [](int n, const std::string& source) {
    auto b = numbered(n);
    b.source = boost::asio::ip::make_address(source);
    return b;
  };
  // 64 addresses holding 4 each, each heard a second after the last: the table is full.
  for (int n = 0; n < 256; ++n) {
    fx.fleet->observe(from(n, "10.1.0." + std::to_string(n / 4 + 1)));
    fx.clock->advance(1s);
  }
  EXPECT_EQ(fx.fleet->nodes().size(), 1u + 1u + 256u);
  fx.fleet->observe(beacon(0xfe, "pinned"));  // displaces nobody
  EXPECT_EQ(fx.fleet->nodes().size(), 1u + 1u + 256u);
  EXPECT_EQ(row_of(fx.fleet->nodes(), nid(0xfe))->pairing, PairingState::Paired);

  fx.fleet->observe(from(0, "10.1.0.1"));  // heard again: 1 is now that address's least recent
  auto newcomer = fx.fleet->observe(from(1000, "10.2.0.1"));
  EXPECT_TRUE(newcomer.listed);
  EXPECT_EQ(newcomer.displaced, many_id(1));
  // An address at its share gives up its own least recent, whatever else is held.
  auto fifth = fx.fleet->observe(from(1001, "10.1.0.3"));
  EXPECT_EQ(fifth.displaced, many_id(8));
  auto rows = fx.fleet->nodes();
  EXPECT_EQ(rows.size(), 1u + 1u + 256u);
  for (int n : {0, 9, 1000, 1001}) EXPECT_TRUE(row_of(rows, many_id(n))) << n;
  // The newcomer's own address holds one: the flood's addresses, holding four, give way first.
  for (int n = 2000; n < 2064; ++n) fx.fleet->observe(from(n, "10.3.0." + std::to_string(n - 1999)));
  EXPECT_TRUE(row_of(fx.fleet->nodes(), many_id(1000)));
  // A beacon already held is folded in and displaces nobody, whatever the count.
  auto again = fx.fleet->observe(from(5, "10.1.0.2"));
  EXPECT_FALSE(again.listed);
  EXPECT_FALSE(again.displaced);
}

// A stranger's beacon naming a listed agent's id from its own address does not take over the
// agent's sighting while the agent's own announcements keep it, so the stranger's made-up
// instances, bounded per source, cannot push the agent off the list. Where the agent's
// sighting is not its own (or no longer holds), the claim is folded in as before.
TEST(LocalFleet, AClaimFromAnotherSourceDoesNotTakeOverASightingTheNodeAnnouncedItself) {
  auto heard = [](std::uint8_t b, std::vector<std::string> ips, const std::string& source, std::uint16_t port,
                  std::chrono::seconds life = 240s) {
    auto out = beacon(b, "c", std::move(ips), port);
    out.source = boost::asio::ip::make_address(source);
    out.lifetime = life;
    return out;
  };
  const struct {
    const char* what;
    discovery::Beacon held;
    std::chrono::seconds later;
    std::string claim_source;
    bool taken;
  } cases[] = {
      {"its own, held", heard(0x10, {"10.0.0.2"}, "10.0.0.2", 4000), 1s, "10.0.0.3", false},
      {"its own, from another of its addresses", heard(0x10, {"10.0.0.2", "10.0.1.2"}, "10.0.0.2", 4000), 1s,
       "10.0.1.2", true},
      {"its own, lifetime over", heard(0x10, {"10.0.0.2"}, "10.0.0.2", 4000, 10s), 10s, "10.0.0.3", true},
      {"heard from an address it does not name", heard(0x10, {"10.0.0.2"}, "10.0.0.9", 4000), 1s, "10.0.0.3", true},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.fleet->observe(c.held);
    fx.clock->advance(c.later);
    // The claim names the agent's true address, on another port, then four made-up instances
    // from the same source fill its share.
    fx.fleet->observe(heard(0x10, {"10.0.0.2"}, c.claim_source, 6666));
    for (int n = 0; n < 4; ++n) {
      fx.clock->advance(1s);
      auto made_up = numbered(n);
      made_up.source = boost::asio::ip::make_address(c.claim_source);
      fx.fleet->observe(made_up);
    }
    auto rows = fx.fleet->nodes();
    EXPECT_EQ(row_of(rows, nid(0x10)) == nullptr, c.taken) << c.what;
    if (!c.taken) {
      auto seen = fx.fleet->stranger_row(nid(0x10));
      ASSERT_TRUE(seen) << c.what;
      EXPECT_EQ(seen->addresses.front().addr, "10.0.0.2") << c.what;
    }
  }
}

// A beacon of `b` heard from `source`, naming it: as a machine announces itself, or as a stranger
// holding that address announces whatever it likes.
discovery::Beacon voiced(std::uint8_t b, const std::string& source, std::uint16_t port = 34334) {
  auto out = beacon(b, "v", {source}, port);
  out.source = boost::asio::ip::make_address(source);
  return out;
}

// Packets forged from an agent's own address (a claim naming its id, and four made-up agents,
// in turn) leave the agent listed at every rate: of its address's sightings, the one it
// announced longest and again since goes last. Another address's made-up agents still take
// the places left, the least recently heard first.
TEST(LocalFleet, PacketsForgedFromAnAgentsOwnAddressDoNotPushItOut) {
  for (int per_s : {5, 25, 100}) {
    Fixture fx;
    for (int i = 0; i < 3; ++i) {  // its announcements at start, a second apart
      fx.fleet->observe(voiced(0x10, "10.0.0.2"));
      fx.clock->advance(1s);
    }
    int samples = 0, shown = 0;
    for (int k = 0; k < 10 * per_s; ++k) {
      auto forged = k % 5 == 0 ? beacon(0x10, "forged", {"10.6.6.6"}, 6666) : numbered(k % 5);
      forged.source = boost::asio::ip::make_address("10.0.0.2");
      fx.fleet->observe(forged);
      fx.clock->advance(std::chrono::milliseconds(1000 / per_s));
      ++samples;
      shown += listed(*fx.fleet, 0x10) ? 1 : 0;
    }
    EXPECT_EQ(shown, samples) << per_s << " packets/s";
    // Its address still holds four: the made-up ones share three places.
    const auto rows = fx.fleet->nodes();
    auto made_up = [](const auto& r) { return r.id.bytes()[0] == 0; };
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), made_up), 3) << per_s;
  }
  // Heard once only, it has no such standing there.
  Fixture fx;
  fx.fleet->observe(voiced(0x10, "10.0.0.2"));
  fx.clock->advance(5s);
  for (int n = 0; n < 4; ++n) {
    auto made_up = numbered(n);
    made_up.source = boost::asio::ip::make_address("10.0.0.2");
    fx.fleet->observe(made_up);
    fx.clock->advance(100ms);
  }
  EXPECT_FALSE(listed(*fx.fleet, 0x10));
}

// What is kept of a pinned node stays bounded however many addresses announce it: a newcomer
// takes the place of one a dial did not prove, else of one not announced over time, the least
// recently heard; the node's own, announced over time, outlasts them all.
TEST(LocalFleet, WhatIsKeptOfAPinnedNodeIsBoundedAndItsOwnAnnouncementOutlastsNewcomers) {
  fleet::Sightings seen;
  fleet::Instant now{};
  auto forger = [](int n) { return "10." + std::to_string(1 + n / 250) + ".0." + std::to_string(1 + n % 250); };
  auto heard = [&](const std::string& source) {
    seen.observe(voiced(0x01, source, 40009), now, true);
    now += 1ms;
  };
  auto kept = [&] {
    std::set<std::string> out;
    const auto held = seen.find(nid(0x01));
    for (const auto& h : held->announced) out.insert(h.beacon.source->to_string());
    return out;
  };
  seen.observe(voiced(0x01, "10.0.0.4", 4300), now, true);
  now += 1s;
  seen.observe(voiced(0x01, "10.0.0.4", 4300), now, true);  // again, a second on
  for (int n = 0; n < 2000; ++n) heard(forger(n));
  auto held = kept();
  EXPECT_EQ(held.size(), fleet::kAnnouncedKept);
  EXPECT_TRUE(held.contains("10.0.0.4"));
  EXPECT_TRUE(held.contains(forger(1999)));
  EXPECT_FALSE(held.contains(forger(1999 - fleet::kAnnouncedKept + 1)));
  // The last ones heard again a second on: a newcomer now takes no place.
  now += 1s;
  for (int n = 2000 - static_cast<int>(fleet::kAnnouncedKept) + 1; n < 2000; ++n) heard(forger(n));
  heard(forger(3000));
  EXPECT_EQ(kept(), held);
  // Unless a dial where one of those points did not prove the node.
  seen.unproven(nid(0x01), boost::asio::ip::make_address(forger(1990)), 40009, now);
  heard(forger(3001));
  held.erase(forger(1990));
  held.insert(forger(3001));
  EXPECT_EQ(kept(), held);
}

// What a forged beacon names that would aim this node at itself or at everyone is neither
// shown nor kept; a beacon that names nothing else is dropped whole.
TEST(LocalFleet, ABeaconsAddressesThatAimAtThisNodeOrEveryoneAreDropped) {
  Fixture fx;
  auto seen = [&](std::uint8_t b, std::vector<std::string> ips) {
    fx.fleet->observe(beacon(b, "x", std::move(ips)));
    auto rows = fx.fleet->nodes();
    const auto* row = row_of(rows, nid(b));
    std::vector<std::string> shown;
    if (row)
      for (const auto& a : row->addresses) shown.push_back(a.addr);
    return row ? std::optional(shown) : std::nullopt;
  };
  using Shown = std::optional<std::vector<std::string>>;
  const struct {
    std::vector<std::string> announced;
    Shown shown;
  } cases[] = {
      {{"127.0.0.1"}, std::nullopt},
      {{"127.9.9.9", "10.0.0.2"}, std::vector<std::string>{"10.0.0.2"}},
      {{"0.0.0.0", "::", "::1", "::ffff:127.0.0.1"}, std::nullopt},
      {{"224.0.0.251", "ff02::fb", "255.255.255.255"}, std::nullopt},
      {{"10.0.0.255", "192.168.1.255", "10.0.0.254"}, std::vector<std::string>{"10.0.0.254"}},  // own subnets' broadcast
      {{"10.0.0.5", "192.168.1.7", "::ffff:10.0.0.5", "172.17.0.1"}, std::nullopt},  // own, and docker0's
      {{"fd00::2", "169.254.3.4"}, std::vector<std::string>{"fd00::2", "169.254.3.4"}},
  };
  std::uint8_t b = 0x10;
  for (const auto& c : cases) EXPECT_EQ(seen(b++, c.announced), c.shown) << c.announced.front();
}

// This machine's addresses as the link watch tells them, of either family: one gained after
// start is its own from then on, and a sighting that already names it leaves the list; one
// lost may be announced by another machine, but what this node announces stays its own.
TEST(LocalFleet, AddressesThisMachineGainsOfEitherFamilyAreItsOwnFromTheMomentTheyAreTold) {
  Fixture fx;
  fx.fleet->observe(beacon(0x10, "there", {"10.0.0.9", "fd00::9"}));
  fx.fleet->observe(beacon(0x11, "elsewhere", {"10.0.0.9"}));
  EXPECT_EQ(fx.fleet->own_addresses_changed({"127.0.0.1/8", "10.0.0.5/24", "fd00::9/64", "fe80::5/64", "10.0.0.8/24"}),
            (std::vector<NodeId>{nid(0x10)}));
  EXPECT_FALSE(listed(*fx.fleet, 0x10));
  EXPECT_TRUE(listed(*fx.fleet, 0x11));
  fx.fleet->observe(beacon(0x10, "there", {"10.0.0.9", "fd00::9"}));
  EXPECT_EQ(row_of(fx.fleet->nodes(), nid(0x10))->addresses.size(), 1u);  // back, without it
  const struct {
    const char* announced;
    bool shown;
  } cases[] = {
      {"fd00::9", false},
      {"fe80::5", false},
      {"fe80::5%7", false},           // a zone names no other address
      {"::ffff:10.0.0.8", false},     // gained, as an IPv4 caller on an IPv6 socket
      {"10.0.0.255", false},          // its subnet's broadcast
      {"172.17.0.1", true},           // lost since start: someone else's now
      {"192.168.1.7", false},         // lost as well, but this node announces it
      {"fd00::8", true},
  };
  std::uint8_t b = 0x20;
  for (const auto& c : cases) {
    fx.fleet->observe(beacon(b, "x", {c.announced}));
    EXPECT_EQ(listed(*fx.fleet, b++), c.shown) << c.announced;
  }
}

// The machine moved: this node takes its new addresses as its own (its row lists them, a peer
// address is classed by them), and an address it neither has nor announces any more is another
// machine's to announce, listed and dialled there.
TEST(LocalFleet, AnAddressThisMachineLostAndNoLongerAnnouncesIsAnotherMachinesFromThen) {
  Fixture fx;
  fx.pin(0x30);
  ASSERT_TRUE(fx.fleet->own_addresses_changed({"127.0.0.1/8", "10.0.1.22/24"}).empty());
  ASSERT_TRUE(fx.fleet->reachable_changed({addr("10.0.1.22", LinkClass::Ethernet)}));
  EXPECT_FALSE(fx.fleet->reachable_changed({addr("10.0.1.22", LinkClass::Ethernet)}));  // told again
  const auto rows = fx.fleet->nodes();
  const auto* own = row_of(rows, nid(0x80));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->addresses, (std::vector<NodeAddress>{addr("10.0.1.22", LinkClass::Ethernet)}));
  EXPECT_EQ(fx.fleet->addresses(), own->addresses);
  EXPECT_EQ(fx.fleet->classify_peer_address("10.0.1.40"), LinkClass::Ethernet);
  EXPECT_EQ(fx.fleet->classify_peer_address("10.0.0.40"), LinkClass::Unverified);

  const struct {
    const char* announced;
    bool shown;
  } cases[] = {
      {"10.0.0.5", true},      // lost: announced before, no longer
      {"192.168.1.7", true},   // lost as well
      {"10.0.1.22", false},    // gained, and announced now
      {"10.0.1.255", false},   // its new subnet's broadcast
  };
  std::uint8_t b = 0x40;
  for (const auto& c : cases) {
    fx.fleet->observe(beacon(b, "x", {c.announced}));
    EXPECT_EQ(listed(*fx.fleet, b++), c.shown) << c.announced;
  }
  // A pinned machine that moved to an address this one lost is dialled there.
  fx.fleet->observe(beacon(0x30, "moved", {"10.0.0.5"}));
  auto targets = fx.fleet->dialable_peers();
  ASSERT_TRUE(targets.ok());
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ(targets->front().address, "10.0.0.5");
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
