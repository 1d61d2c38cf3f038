#include "protocol/fleet.hpp"
#include "protocol/fleet/node.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fleet::DisplayName;
using fleet::LinkClass;
using fleet::NodeAddress;
using fleet::NodeId;
using fleet::NodeIdError;

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(NodeId, ParsesEitherCaseAndFormatsLowerCase) {
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto id = NodeId::parse(upper);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->to_string(), kHex);
  EXPECT_EQ(fmt::format("{}", *id), kHex);
  EXPECT_EQ(id->bytes()[0], 0x01);
  EXPECT_EQ(id->bytes()[7], 0xef);
  EXPECT_EQ(*NodeId::try_from(kHex), *id);
}

TEST(NodeId, RefusesWithLengthOrFirstBadBytePosition) {
  struct Case {
    std::string in;
    std::string text;
  };
  std::string g9 = kHex;
  g9[9] = 'g';
  std::string second_of_pair = kHex;
  second_of_pair[1] = 'x';
  // 64 bytes holding multi-byte characters: the length is counted in bytes.
  std::string multibyte = "\xC3\xA9" + kHex.substr(2);
  const std::vector<Case> cases = {
      {"", "a node id is 64 hex characters, got 0"},
      {kHex.substr(1), "a node id is 64 hex characters, got 63"},
      {kHex + "0", "a node id is 64 hex characters, got 65"},
      {g9, "a node id is hexadecimal; byte 9 is not"},
      {second_of_pair, "a node id is hexadecimal; byte 1 is not"},
      {multibyte, "a node id is hexadecimal; byte 0 is not"},
  };
  for (const auto& c : cases) {
    auto r = NodeId::parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(fleet::to_string(r.error()), c.text);
    EXPECT_EQ(fmt::format("{:#}", to_error(r.error()).context("reading a pin")), "reading a pin: " + c.text);
  }
  EXPECT_EQ(NodeId::parse(g9).error(), (NodeIdError{NodeIdError::Kind::NotHex, 9}));
}

TEST(NodeId, ShortAndDebugForms) {
  auto id = *NodeId::parse(kHex);
  EXPECT_EQ(id.short_form(), "0123-4567-89ab-cdef");
  auto zero = *NodeId::parse(std::string(64, '0'));
  const std::string s = zero.short_form();
  EXPECT_EQ(s.size(), 19u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[9], '-');
  EXPECT_EQ(s[14], '-');

  NodeId::Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8);
  std::string want = "NodeId([";
  for (std::size_t i = 0; i < bytes.size(); ++i) want += (i ? ", " : "") + std::to_string(i * 8);
  want += "])";
  EXPECT_EQ(fleet::debug(NodeId::from_bytes(bytes)), want);
  EXPECT_EQ(fleet::debug(NodeId::from_bytes(NodeId::Bytes{255})).substr(0, 19), "NodeId([255, 0, 0, ");
}

TEST(DisplayName, SanitisesAndNeverFails) {
  struct Case {
    std::string in, out;
  };
  const std::string letters70(70, 'x');
  const std::vector<Case> cases = {
      {"", "unnamed"},
      {"\x01\x07\x1B\x7F\xC2\x85", "unnamed"},          // control characters only
      {" \t\xE3\x80\x80 ", "unnamed"},                  // white space only
      {"  spark-01  ", "spark-01"},
      {"lab\x07" "box", "labbox"},                      // only the bell goes
      {"\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9"},
      {letters70, std::string(63, 'x')},
      {std::string(62, 'a') + " " + std::string(10, 'b'), std::string(62, 'a')},
      // Dropped control characters do not use up the allowance of 63.
      {std::string(10, '\x01') + std::string(63, 'c') + "d", std::string(63, 'c')},
      {std::string(62, 'z') + "\xE6\x97\xA5\xE6\x9C\xAC", std::string(62, 'z') + "\xE6\x97\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayName(c.in).str(), c.out) << c.in;
  EXPECT_EQ(DisplayName::from("a\"b").str(), "a\"b");
  EXPECT_EQ(fleet::debug(DisplayName("a\"b\\")), R"(DisplayName("a\"b\\"))");
  EXPECT_EQ(fmt::format("{}", DisplayName(" box ")), "box");
}

NodeAddress addr(std::string name, LinkClass c, std::optional<std::uint32_t> speed = std::nullopt) {
  return NodeAddress{name, "10.0.0.1", 24, c, speed, false};
}

const NodeAddress* preferred(std::vector<NodeAddress> addresses) {
  static fleet::node::NodeDescriptor d{.id = *NodeId::parse(kHex)};
  d.addresses = std::move(addresses);
  return d.preferred_address();
}

TEST(NodeDescriptor, PreferredAddress) {
  struct Case {
    const char* what;
    std::vector<NodeAddress> addresses;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no addresses", {}, std::nullopt},
      {"wireless only", {addr("wl", LinkClass::Wireless, 1000)}, std::nullopt},
      {"never virtual or loopback",
       {addr("v", LinkClass::Virtual, 10000), addr("lo", LinkClass::Loopback)},
       std::nullopt},
      {"speed beats no speed",
       {addr("a", LinkClass::Ethernet, 1000), addr("b", LinkClass::Ethernet)},
       "a"},
      {"equal: the later wins", {addr("a", LinkClass::Ethernet), addr("b", LinkClass::Ethernet)}, "b"},
      {"unverified only without better",
       {addr("u", LinkClass::Unverified, 100000), addr("e", LinkClass::Ethernet, 10)},
       "e"},
      {"unverified when alone", {addr("w", LinkClass::Wireless), addr("u", LinkClass::Unverified)}, "u"},
      {"class before speed",
       {addr("ib", LinkClass::InfiniBand, 100), addr("roce", LinkClass::Roce, 400000),
        addr("eth", LinkClass::Ethernet, 100000)},
       "ib"},
      {"roce over ethernet",
       {addr("roce", LinkClass::Roce, 1), addr("eth", LinkClass::Ethernet, 400000)},
       "roce"},
      {"speed is unsigned",
       {addr("big", LinkClass::Ethernet, 4000000000u), addr("small", LinkClass::Ethernet, 5)},
       "big"},
  };
  for (const auto& c : cases) {
    const NodeAddress* got = preferred(c.addresses);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(got->iface, *c.want) << c.what;
    }
  }
}

TEST(Metric, FromOptionalReading) {
  using fleet::node::Metric;
  EXPECT_EQ(Metric::from(std::nullopt), Metric{Metric::Unsupported{}});
  EXPECT_FALSE(Metric::from(std::nullopt).supported());
  for (double v : {0.0, -1.5, 1e300}) EXPECT_EQ(Metric::from(v), Metric{Metric::Reading{v}});
  // A figure that is not finite is not a reading: written as null, no reader would take it.
  EXPECT_FALSE(Metric::from(std::numeric_limits<double>::quiet_NaN()).supported());
  EXPECT_FALSE(Metric::from(std::numeric_limits<double>::infinity()).supported());
}

}  // namespace
