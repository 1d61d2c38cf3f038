// Where pinned nodes last proved themselves: followed from the pin store as it is read, added
// to by calls and dials, and forgotten with the pin.

#include "agent/identity/proven.hpp"

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

using fleet::NodeId;
using identity::Pin;

NodeId nid(std::uint8_t b) {
  NodeId::Bytes bytes;
  bytes.fill(b);
  return NodeId::from_bytes(bytes);
}

boost::asio::ip::address at(const std::string& a) { return boost::asio::ip::make_address(a); }

TEST(ProvenAddresses, AddressTextsAreReadAsPinsAndTargetsHoldThem) {
  const struct {
    std::string text;
    std::string ip;  // empty: not an address
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2", std::nullopt},
      {"::ffff:10.0.0.2", "::ffff:10.0.0.2", std::nullopt},
      {"10.0.0.2:34501", "10.0.0.2", 34501},
      {"[fe80::1]:34501", "fe80::1", 34501},
      {"fe80::1:34501", "", std::nullopt},  // an IPv6 address with a port needs brackets
      {"[10.0.0.2]:34501", "", std::nullopt},
      {"10.0.0.2:0", "", std::nullopt},
      {"10.0.0.2:65536", "", std::nullopt},
      {"box.example", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = identity::parse_address(c.text);
    EXPECT_EQ(got ? got->ip.to_string() : "", c.ip) << c.text;
    if (got) {
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
}

TEST(ProvenAddresses, FollowThePinsAsTheStoreReadsThemAndForgetANodeWithItsPin) {
  testsupport::TempDir dir;
  auto pins = identity::PinStore::in(dir.path());
  ASSERT_TRUE(pins.add(Pin{nid(1), std::string(64, 'b'), fleet::DisplayName("one"), 1, "10.0.0.9:34501"}).ok());
  ASSERT_TRUE(pins.current().ok());
  auto proven = identity::ProvenAddresses::following(pins);
  EXPECT_TRUE(proven->proves(nid(1), at("10.0.0.9")));
  EXPECT_TRUE(proven->proves(nid(1), at("::ffff:10.0.0.9")));
  EXPECT_FALSE(proven->proves(nid(2), at("10.0.0.9")));
  EXPECT_FALSE(proven->any_at(at("10.0.0.8")));

  // A pin written and read later is followed without being asked.
  ASSERT_TRUE(pins.add(Pin{nid(2), std::string(64, 'b'), fleet::DisplayName("two"), 1, std::nullopt}).ok());
  ASSERT_TRUE(pins.current().ok());
  EXPECT_TRUE(proven->called_from(nid(2), at("10.0.0.8")));
  EXPECT_FALSE(proven->called_from(nid(2), at("::ffff:10.0.0.8")));  // the same address: no news
  proven->reached(nid(2), at("10.0.0.7"), 4100);
  EXPECT_TRUE(proven->proves(nid(2), at("10.0.0.8")));
  EXPECT_TRUE(proven->proves(nid(2), at("10.0.0.7")));
  EXPECT_EQ(proven->reached_at(nid(2)), std::pair(at("10.0.0.7"), std::uint16_t{4100}));
  EXPECT_TRUE(proven->any_at(at("10.0.0.8")));

  // Two nodes at one address: it stays proven while either holds it.
  proven->reached(nid(1), at("10.0.0.8"), 34334);
  ASSERT_TRUE(pins.remove(nid(2)).ok());
  ASSERT_TRUE(pins.current().ok());
  EXPECT_FALSE(proven->proves(nid(2), at("10.0.0.8")));
  EXPECT_FALSE(proven->caller(nid(2)));
  EXPECT_TRUE(proven->any_at(at("10.0.0.8")));
  EXPECT_FALSE(proven->any_at(at("10.0.0.7")));
  ASSERT_TRUE(pins.remove(nid(1)).ok());
  ASSERT_TRUE(pins.current().ok());
  for (const char* a : {"10.0.0.7", "10.0.0.8", "10.0.0.9"}) EXPECT_FALSE(proven->any_at(at(a))) << a;
}

}  // namespace
