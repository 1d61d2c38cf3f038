// The beacon an agent announces: its TXT properties both ways, and the names it goes by.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/discovery/beacon.hpp"
#include "core/logs.hpp"
#include "protocol/peer/wire.hpp"

using discovery::Beacon;
using discovery::TxtPairs;

namespace {

// Sixty-four lower-case digits, the form in which `to_string` prints an id, so results compare
// with it directly; the names checked below hold just its first sixteen.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Dereferences the parse result unchecked, so `hex` must be a valid id; malformed ones go through
// `from_txt` instead.
fleet::NodeId id_of(const std::string& hex) { return *fleet::NodeId::parse(hex); }

}  // namespace

TEST(Beacon, TxtPropertiesInTheirOrderAndBack) {
  Beacon b{id_of(kHex), fleet::DisplayName("gpu-box"), true, "NVIDIA GB10",
           {boost::asio::ip::make_address("10.0.0.2"), boost::asio::ip::make_address("fe80::1")}, 34334};
  // The comparison covers order as well as content: id, name, cl, gpu. Addresses and port are not
  // among the properties.
  EXPECT_EQ(b.txt_properties(), (TxtPairs{{"id", kHex}, {"name", "gpu-box"}, {"cl", "1"}, {"gpu", "NVIDIA GB10"}}));
  b.can_launch = false;
  b.accelerator.clear();
  // An absent accelerator is still announced, as an empty gpu value, and a false `can_launch` as
  // "0" rather than by leaving cl out.
  EXPECT_EQ(b.txt_properties(), (TxtPairs{{"id", kHex}, {"name", "gpu-box"}, {"cl", "0"}, {"gpu", ""}}));
  // Addresses and port are handed in beside the properties, since the TXT data does not carry
  // them; without them the equality below would fail.
  auto back = Beacon::from_txt(b.txt_properties(), b.addresses, b.port);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  EXPECT_EQ(discovery::instance_name(b.id), "corvane-0123456789abcdef");
  EXPECT_EQ(discovery::host_name(b.id), "corvane-0123456789abcdef.local.");
}

TEST(Beacon, FromTxt) {
  std::string upper = kHex;
  // The cast to unsigned char matters because `std::toupper` is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    TxtPairs txt;
    std::optional<std::string> name;  // nothing: no beacon
    bool can_launch = false;
    std::string accelerator;
  };
  // A row that stops after the name also expects `can_launch` false and an empty accelerator. For
  // a repeated key the first value decides even when it is bad: "zz" followed by a valid id yields
  // no beacon.
  const Case cases[] = {
      {"upper-case id prints in lower case", {{"id", upper}, {"name", "a"}}, "a"},
      {"cl 1", {{"id", kHex}, {"cl", "1"}}, "unnamed", true},
      {"cl 0", {{"id", kHex}, {"cl", "0"}}, "unnamed"},
      {"cl true", {{"id", kHex}, {"cl", "true"}}, "unnamed"},
      {"cl 11", {{"id", kHex}, {"cl", "11"}}, "unnamed"},
      {"cl empty", {{"id", kHex}, {"cl", ""}}, "unnamed"},
      {"the first cl counts", {{"id", kHex}, {"cl", "1"}, {"cl", "0"}}, "unnamed", true},
      {"CL is another key", {{"id", kHex}, {"CL", "1"}}, "unnamed"},
      {"control characters only", {{"id", kHex}, {"name", "\x01\x1b\x7f"}}, "unnamed"},
      {"gpu of spaces", {{"id", kHex}, {"gpu", "   "}}, "unnamed"},
      {"gpu trimmed and cleaned", {{"id", kHex}, {"gpu", "  RTX\x07 6000 "}}, "unnamed", false, "RTX 6000"},
      {"no id", {{"name", "printer"}}, std::nullopt},
      {"malformed id", {{"id", kHex.substr(1)}}, std::nullopt},
      {"first id malformed, second valid", {{"id", "zz"}, {"id", kHex}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Beacon::from_txt(c.txt, {boost::asio::ip::make_address("10.0.0.9")}, 7);
    // Must end the test on a mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->id.to_string(), kHex) << c.what;
    EXPECT_EQ(got->name.str(), *c.name) << c.what;
    EXPECT_EQ(got->can_launch, c.can_launch) << c.what;
    EXPECT_EQ(got->accelerator, c.accelerator) << c.what;
    EXPECT_EQ(got->port, 7) << c.what;
    EXPECT_EQ(got->addresses.size(), 1u) << c.what;
  }
}

TEST(BeaconChannel, APinnedBeaconOutlastsAFloodOfStrangersAndBothLanesEndTogether) {
  // The id is n + 1 in hex, padded to 64 digits: 0 gives ...001 and 1000 gives ...3e9, so the
  // pinned beacon shares no id with strangers 0 to 19.
  auto numbered = [](int n) { return Beacon{id_of(fmt::format("{:064x}", n + 1)), fleet::DisplayName("n")}; };
  auto tx = discovery::BeaconChannel::make(4);
  auto rx = tx.subscribe();
  // Sent before the strangers, so in a single queue of four it would be the first to be dropped.
  ASSERT_TRUE(tx.send(numbered(1000), true));
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(tx.send(numbered(n)));

  auto first = rx.try_recv();
  ASSERT_TRUE(first && first->value);
  EXPECT_EQ(first->value->id, numbered(1000).id) << "the pinned beacon was pushed out by strangers";
  std::vector<int> strangers;
  std::uint64_t lost = 0;
  while (auto got = rx.try_recv()) {
    // Each receipt reports how many beacons were passed over, so the sum holds whichever receipt
    // carries the count: 20 sent less the 4 kept is 16.
    lost += got->skipped;
    for (int n = 0; n < 20; ++n)
      if (got->value->id == numbered(n).id) strangers.push_back(n);
  }
  EXPECT_EQ(strangers, (std::vector<int>{16, 17, 18, 19}));
  EXPECT_EQ(lost, 16u);

  EXPECT_FALSE(rx.poll()) << "an open channel with nothing unread gives nothing";
  { auto gone = std::move(tx); }
  // `poll` has three outcomes: nothing while the channel is open and read out, a beacon, or an
  // engaged result with no value once the sender is destroyed, which is the end.
  auto end = rx.poll();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->value);
}

// A name may not reorder what is shown around it: every bidirectional control goes, as the
// control characters go, whether the name came in an mDNS sighting (name and accelerator) or in
// a peer's vouch, and the terminal's cleaning of other text drops them too.
TEST(Beacon, NamesLoseTheirBidirectionalControlsOnEveryWayToAPerson) {
  struct Case {
    std::string offered, shown;
  };
  // The literal "\x07" "box" is split because a hex escape would otherwise take the b as another
  // digit.
  const Case cases[] = {
      {"\u202Eexe.txt", "exe.txt"},                       // right-to-left override
      {"box\u202A-1\u202B-2\u202C\u202D", "box-1-2"},      // embeddings, pop, left-to-right override
      {"a\u2066b\u2067c\u2068d\u2069", "abcd"},            // isolates
      {"\u200Espark\u200F", "\u200Espark\u200F"},         // the marks lean, they do not reorder: kept
      {"lab\x1b\u202E\x07" "box", "labbox"},              // beside the controls
      {"\u202E\u2066 \u2069", "unnamed"},                  // nothing left
      {"\u05D0\u05D1-01", "\u05D0\u05D1-01"},              // right-to-left letters stay
  };
  // The two marks, U+200E and U+200F, are absent from this list because they are kept.
  const std::string bidi[] = {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                              "\u2066", "\u2067", "\u2068", "\u2069"};
  for (const Case& c : cases) {
    EXPECT_EQ(fleet::DisplayName(c.offered).str(), c.shown) << c.offered;
    auto seen = Beacon::from_txt({{"id", kHex}, {"name", c.offered}, {"gpu", c.offered}}, {}, 7);
    ASSERT_TRUE(seen) << c.offered;
    EXPECT_EQ(seen->name.str(), c.shown) << c.offered;
    EXPECT_EQ(seen->accelerator, c.shown) << c.offered;
    // A peer vouching for a machine of that name: the name as it arrives on the wire.
    using peer::wire::PeerFrame;
    PeerFrame::Hello hello{.version = 1, .name = "n"};
    // A `DisplayName` built from the offered text would be cleaned before serializing, so a
    // placeholder goes in and the raw text replaces it in the serialized frame. That leaves the
    // cleaning to `deserialize`.
    hello.vouched = std::vector<fleet::vouch::VouchedPeer>{{.node = id_of(kHex), .name = fleet::DisplayName("NAME")}};
    std::string text, escaped;
    PeerFrame{hello}.serialize(text);
    // JSON forbids raw control characters inside strings, so the two that occur in the rows are
    // escaped; other bytes, UTF-8 sequences included, are copied unchanged.
    for (char ch : c.offered) escaped += ch == '\x1b' ? "\\u001b" : ch == '\x07' ? "\\u0007" : std::string(1, ch);
    // The upper-case placeholder keeps the search from stopping at a lower-case "name" key.
    text.replace(text.find("NAME"), 4, escaped);
    auto frame = PeerFrame::deserialize(text);
    ASSERT_TRUE(frame.ok()) << text;
    const auto& vouched = std::get<PeerFrame::Hello>(frame->v).vouched;
    ASSERT_TRUE(vouched && vouched->size() == 1) << text;
    EXPECT_EQ(vouched->front().name.str(), c.shown) << c.offered;
    // Just the absence of the nine controls is checked here, not the exact text, as `shown`
    // describes names.
    const std::string printed = logs::sanitize(c.offered);
    for (const auto& b : bidi) EXPECT_EQ(printed.find(b), std::string::npos) << c.offered;
  }
}
