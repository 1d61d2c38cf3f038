// The dialler's targets: a sighting is a candidate tried first while it holds, never in place
// of where a pinned peer last proved itself.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace fleettest;
using fleet::DialTarget;

boost::asio::ip::address at(const std::string& a) { return boost::asio::ip::make_address(a); }

std::vector<DialTarget> targets(Fixture& fx) {
  auto got = fx.fleet->dialable_peers();
  EXPECT_TRUE(got.ok());
  return got.ok() ? *got : std::vector<DialTarget>{};
}

TEST(DialTargets, ASightingAddsACandidateAheadOfWhereThePeerProvedItselfUntilItsLifetimeEnds) {
  Fixture fx;
  fx.pin(0x01, "10.0.0.9");      // where the dialler last reached it
  fx.pin(0x02);                  // no address: it called this node
  fx.pin(0x03, "10.0.0.7:4100");  // listens on a port of its own
  fx.fleet->called_from(nid(0x02), at("10.0.0.8"));
  auto forged = [&](std::uint8_t b, std::string ip, std::uint16_t port, std::chrono::seconds life) {
    auto f = beacon(b, "forged", {std::move(ip)}, port);
    f.lifetime = life;
    fx.fleet->observe(f);
  };
  forged(0x01, "10.6.6.6", 6666, 30s);
  forged(0x02, "10.6.6.7", 6667, 10000s);  // held no longer than 240 s
  forged(0x03, "10.6.6.8", 6668, 240s);
  auto seen = targets(fx).front().seen_at;
  ASSERT_TRUE(seen);
  EXPECT_EQ(targets(fx), (std::vector<DialTarget>{{nid(0x01), "10.6.6.6", 6666, seen, {{"10.0.0.9", {}}}},
                                                  // Where it called from is its latest proof, ahead
                                                  // of a sighting: knowing no port of its own there,
                                                  // the one announced, then the default.
                                                  {nid(0x02), "10.0.0.8", 6667, seen,
                                                   {{"10.0.0.8", {}}, {"10.6.6.7", 6667}}},
                                                  {nid(0x03), "10.6.6.8", 6668, seen, {{"10.0.0.7:4100", {}}}}}));
  fx.clock->advance(30s);
  EXPECT_EQ(targets(fx).front(), (DialTarget{nid(0x01), "10.0.0.9", {}, {}, {}}));
  fx.clock->advance(210s);
  EXPECT_EQ(targets(fx), (std::vector<DialTarget>{{nid(0x01), "10.0.0.9", {}, {}, {}},
                                                  {nid(0x02), "10.0.0.8", {}, {}, {}},
                                                  {nid(0x03), "10.0.0.7:4100", {}, {}, {}}}));
  // The rows show the forged addresses no longer than the sightings steer: unpinned sightings
  // age out as before; these stay listed by their pins.
  EXPECT_EQ(fx.fleet->nodes().size(), 4u);
}

// A genuine peer's beacon at its proven address gives the port to dial it on there; once the
// dialler reached it, that port goes with the address whatever is announced later.
TEST(DialTargets, AProvenAddressIsDialledOnThePortItWasReachedOnElseTheOneAnnouncedThere) {
  Fixture fx;
  fx.pin(0x01, "10.0.0.9");
  fx.fleet->observe(beacon(0x01, "genuine", {"10.0.0.9"}, 4300));
  auto first = targets(fx).front();
  EXPECT_EQ(first, (DialTarget{nid(0x01), "10.0.0.9", 4300, first.seen_at, {}, true}));
  fx.fleet->proven()->reached(nid(0x01), at("10.0.0.9"), 4300);
  fx.fleet->observe(beacon(0x01, "forged", {"10.6.6.6"}, 6666));
  auto forged = targets(fx).front();
  EXPECT_EQ(forged, (DialTarget{nid(0x01), "10.6.6.6", 6666, forged.seen_at, {{"10.0.0.9", 4300}}}));
}

// A pinned peer's instance announced elsewhere, however often, adds a candidate: the peer's own
// announcement stays among them, each tried in the same pass, and where the peer proved itself
// goes first; of the others, the sources heard first most lately.
TEST(DialTargets, AForgedAnnouncementOfAPinnedPeerAddsACandidateAndErasesNotItsOwn) {
  Fixture fx;
  fx.pin(0x01, "10.0.0.9:4300");
  auto heard = [&](const std::string& ip, std::uint16_t port, const std::string& source) {
    auto b = beacon(0x01, "b", {ip}, port);
    b.source = at(source);
    fx.fleet->observe(b);
  };
  // Moved, and announces itself there (beside a forged address record still held).
  auto own = beacon(0x01, "b", {"10.6.6.6", "10.0.0.4"}, 4300);
  own.source = at("10.0.0.4");
  fx.fleet->observe(own);
  for (int i = 0; i < 20; ++i) {
    fx.clock->advance(100ms);
    heard("10.6.6.6", 40009, "10.0.0.3");  // its instance, at a dead address, from a forger
  }
  auto first = targets(fx).front();
  EXPECT_EQ(first, (DialTarget{nid(0x01), "10.6.6.6", 40009, first.seen_at,
                               {{"10.0.0.4", 4300}, {"10.0.0.9:4300", {}}}}));
  EXPECT_FALSE(first.seen_where_proven);
  // Forgers from ever more addresses add candidates beside the peer's own.
  for (int n = 10; n < 20; ++n) {
    fx.clock->advance(10ms);
    heard("10.6.6." + std::to_string(n), 40009, "10.0.0." + std::to_string(n + 100));
  }
  auto flooded = targets(fx).front();
  EXPECT_EQ(flooded.address, "10.6.6.19");
  ASSERT_EQ(flooded.fallbacks.size(), 12u);  // the other ten forgers, its own, then the pin
  EXPECT_EQ(flooded.fallbacks[10], (fleet::DialAt{"10.0.0.4", 4300}));
  // It called from there: that announcement is dialled first, and may bring a try forward first.
  fx.fleet->called_from(nid(0x01), at("10.0.0.4"));
  auto called = targets(fx).front();
  EXPECT_EQ(called.address, "10.0.0.4");
  EXPECT_EQ(called.port, 4300);
  EXPECT_TRUE(called.seen_where_proven);
  // The peer's own announcement is believed no longer than its lifetime; where it called from,
  // its latest proof, stays ahead of its pin.
  fx.clock->advance(240s);
  EXPECT_EQ(targets(fx).front(),
            (DialTarget{nid(0x01), "10.0.0.4", 4300, {}, {{"10.0.0.4", {}}, {"10.0.0.9:4300", {}}}}));
}

// Every try of a target, its first address and its fallbacks in order.
std::vector<fleet::DialAt> tries_of(const DialTarget& t) {
  std::vector<fleet::DialAt> tries{{t.address, t.port}};
  tries.insert(tries.end(), t.fallbacks.begin(), t.fallbacks.end());
  return tries;
}

// A beacon of pinned 0x01 heard from `source`, naming `ip` (the source itself by default).
discovery::Beacon heard_from(const std::string& source, std::uint16_t port, std::string ip = "") {
  auto b = beacon(0x01, "b", {ip.empty() ? source : ip}, port);
  b.source = at(source);
  return b;
}

// A host announces a moved peer's instance from each of 45 addresses of its own, naming each,
// before and after the peer's own announcement: a pass dials a few, those not tried yet first
// and of those the sources heard first most lately, so the peer's own is reached within a pass
// or two and the dials at forged addresses stay bounded; once each was tried, the least
// recently tried go first.
TEST(DialTargets, APassDialsAFewAnnouncementsOfAPinnedPeerTheUntriedAndNewestSourcesFirst) {
  Fixture fx;
  fx.pin(0x01, "10.0.0.9:4300");
  auto forger = [](int n) { return "10.0.1." + std::to_string(n); };
  auto heard = [&](const std::string& source, std::uint16_t port) {
    fx.fleet->observe(heard_from(source, port));
    fx.clock->advance(100ms);
  };
  for (int n = 1; n <= 20; ++n) heard(forger(n), 40009);
  heard("10.0.0.4", 4300);  // the peer, moved
  for (int n = 21; n <= 45; ++n) heard(forger(n), 40009);
  for (int n = 1; n <= 45; ++n) heard(forger(n), 40009);  // a source heard again is one candidate still
  const fleet::DialAt peer{"10.0.0.4", 4300};
  auto pass = [&] {
    auto tries = tries_of(targets(fx).front());
    EXPECT_EQ(tries.back(), (fleet::DialAt{"10.0.0.9:4300", {}}));  // the pin, after them
    tries.pop_back();
    return tries;
  };
  auto failed = [&](const std::vector<fleet::DialAt>& tries) {
    for (const auto& t : tries) fx.fleet->unproven(nid(0x01), at(t.address), *t.port);
    fx.clock->advance(5s);
  };
  const auto first = pass();
  ASSERT_EQ(first.size(), fleet::kAnnouncedDialled);
  EXPECT_EQ(first.front(), (fleet::DialAt{forger(45), 40009}));
  EXPECT_EQ(std::count(first.begin(), first.end(), peer), 0);
  failed(first);
  // The nine forgers newer than the peer left, the peer, six older ones.
  const auto second = pass();
  ASSERT_EQ(second.size(), fleet::kAnnouncedDialled);
  EXPECT_EQ(second[9], peer);
  for (const auto& t : second) EXPECT_EQ(std::count(first.begin(), first.end(), t), 0) << t.address;
  failed(second);
  // Fourteen were never tried: those, then two that failed longest ago.
  const auto third = pass();
  ASSERT_EQ(third.size(), fleet::kAnnouncedDialled);
  for (std::size_t i = 0; i < third.size(); ++i)
    EXPECT_EQ(std::count(first.begin(), first.end(), third[i]), i < 14 ? 0 : 1) << i;
}

// A source that speaks again replaces what it said before: two sources taking turns leave two
// candidates, the forger's latest port and the peer's own, however long they go on.
TEST(DialTargets, ASourceThatSpeaksAgainReplacesItsEarlierAnnouncementOfAPinnedPeer) {
  Fixture fx;
  fx.pin(0x01);
  for (std::uint16_t i = 0; i < 10; ++i) {
    fx.fleet->observe(heard_from("10.0.0.4", 4300));
    fx.clock->advance(500ms);
    fx.fleet->observe(heard_from("10.0.0.3", 40000 + i, "10.6.6.6"));
    fx.clock->advance(500ms);
  }
  EXPECT_EQ(tries_of(targets(fx).front()), (std::vector<fleet::DialAt>{{"10.6.6.6", 40009}, {"10.0.0.4", 4300}}));
}

// An address that names no port is dialled at a port this node has for the peer: where it was
// reached there, announced there, where it was reached at all, its pin's; the default (this
// node's own) after those, or alone when a pin naming no port says so.
TEST(DialTargets, AFallbackIsDialledAtAPortThisNodeHasForThePeer) {
  using Port = std::optional<std::uint16_t>;
  const struct {
    const char* what;
    std::optional<std::string> pinned;
    std::optional<std::pair<std::string, std::uint16_t>> reached;
    std::optional<std::pair<std::string, std::uint16_t>> announced;
    std::vector<Port> caller_ports;
  } cases[] = {
      {"reached elsewhere on its own port", "10.0.0.2:40123", std::pair{"10.0.0.2", 40123}, {}, {40123, {}}},
      {"its pin's port", "10.0.0.2:40123", {}, {}, {40123, {}}},
      {"its pin's port, a forger's elsewhere", "10.0.0.2:40123", {}, std::pair{"10.6.6.6", 40009}, {40123, {}}},
      {"announced where it called from", "10.0.0.2:40123", {}, std::pair{"10.0.0.4", 40200}, {40200, 40123, {}}},
      {"reached there", "10.0.0.2", std::pair{"10.0.0.4", 40300}, {}, {40300, {}}},
      {"a pin naming no port", "10.0.0.2", {}, std::pair{"10.6.6.6", 40009}, {std::nullopt}},
      {"no pinned address, one announced", {}, {}, std::pair{"10.6.6.6", 40009}, {40009, std::nullopt}},
      {"nothing known", {}, {}, {}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.pin(0x01, c.pinned);
    if (c.reached) fx.fleet->proven()->reached(nid(0x01), at(c.reached->first), c.reached->second);
    if (c.announced) fx.fleet->observe(beacon(0x01, "b", {c.announced->first}, c.announced->second));
    fx.fleet->called_from(nid(0x01), at("10.0.0.4"));
    std::vector<Port> ports;
    auto got = targets(fx);
    ASSERT_EQ(got.size(), 1u) << c.what;
    std::vector<fleet::DialAt> tries{{got[0].address, got[0].port}};
    tries.insert(tries.end(), got[0].fallbacks.begin(), got[0].fallbacks.end());
    for (const auto& t : tries)
      if (t.address == "10.0.0.4") ports.push_back(t.port);
    EXPECT_EQ(ports, c.caller_ports) << c.what;
  }
}

}  // namespace
