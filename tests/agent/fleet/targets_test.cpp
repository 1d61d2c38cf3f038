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
                                                  {nid(0x02), "10.6.6.7", 6667, seen, {{"10.0.0.8", {}}}},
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
  EXPECT_EQ(first, (DialTarget{nid(0x01), "10.0.0.9", 4300, first.seen_at, {}}));
  fx.fleet->proven()->reached(nid(0x01), at("10.0.0.9"), 4300);
  fx.fleet->observe(beacon(0x01, "forged", {"10.6.6.6"}, 6666));
  auto forged = targets(fx).front();
  EXPECT_EQ(forged, (DialTarget{nid(0x01), "10.6.6.6", 6666, forged.seen_at, {{"10.0.0.9", 4300}}}));
}

}  // namespace
