// The error texts a person meets on the pairing paths, produced by the code that makes them
// (the ceremony, the outward client over real loopback sockets, the fleet's walk over
// addresses): none shows a value's debugging form, none glues two sentences with ".:", and
// none names "no address answered" or an address twice.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../peer/peer_support.hpp"
#include "agent/fleet/pairing.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/client.hpp"
#include "agent/pairing/explain.hpp"
#include "agent/fleet/reach.hpp"
#include "agent/runtime/runtime.hpp"
#include "keys.hpp"
#include "support/loopback.hpp"

namespace {

using pairingtest::id_from;
using peer::pair::Ceremony;
using peer::pair::PeerFrame;
using peer::pair::Role;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

PeerFrame::Hello hello(std::string name) {
  PeerFrame::Hello h;
  h.version = 1;
  h.name = std::move(name);
  h.version_max = 3;
  return h;
}

// The initiator's error when `received` arrives in `stage`, after an honest responder got it
// there.
std::string ceremony_error(int stage, const PeerFrame& received) {
  const auto a = id_from(1), b = id_from(2);
  auto mine = Ceremony::begin(a, b.node_id(), pairing::Bytes(32, 7), "12345678", Role::Initiator, hello("a")).value();
  auto theirs =
      Ceremony::begin(b, a.node_id(), pairing::Bytes(32, 7), "12345678", Role::Responder, hello("b")).value();
  for (int s = 0; s < stage; ++s) {
    PeerFrame out = mine.own_frame();
    PeerFrame in = theirs.own_frame();
    (void)theirs.judge(out);
    if (auto v = mine.judge(in); !v.result) return v.result.error().alternate();
  }
  (void)mine.own_frame();
  auto v = mine.judge(received);
  return v.result ? std::string("no error") : v.result.error().alternate();
}

TEST(PairingErrorTexts, NoDebugFormNoGluedSentencesNothingNamedTwice) {
  using F = PeerFrame;
  runtime::Runtime rt(2);
  peertest::Node me;
  auto id = std::make_shared<const identity::Identity>(me.id);
  const std::uint16_t p1 = testsupport::free_port(), p2 = testsupport::free_port();
  const std::string at1 = "127.0.0.1:" + std::to_string(p1), at2 = "127.0.0.1:" + std::to_string(p2);

  // `peer add` and `agent install --join` walk the addresses with the outward client.
  auto walk = rt.block_on(peer::join::pair_any({{"127.0.0.1", p1, false}, {"127.0.0.1", p2, false}}, me.pins, id,
                                               "12345678", *runtime::std_clock(), hello("me"), nullptr));
  ASSERT_EQ(walk.failures.size(), 2u);
  // The page's pairing walks them through the fleet.
  pairing::PeerPairer pairer(id, me.pins, runtime::std_clock(), hello("me"));
  auto fleet_walk = rt.block_on(fleet::pair_over_addresses(pairer, {{"127.0.0.1", p1, false}}, "12345678"));
  ASSERT_FALSE(fleet_walk.ok());

  struct Case {
    std::string what;
    std::string text;
  };
  const F vitals{F::Vitals{}};
  PeerFrame::Hello as_paired = hello("b");
  as_paired.vouched = std::vector<fleet::vouch::VouchedPeer>{};
  const std::vector<Case> cases = {
      {"vitals instead of a hello", ceremony_error(0, vitals)},
      {"vitals instead of a pairing message", ceremony_error(1, vitals)},
      {"vitals instead of a confirmation", ceremony_error(2, vitals)},
      {"vitals instead of an acceptance", ceremony_error(3, vitals)},
      {"a refusal instead of a hello", ceremony_error(0, F{F::PairRefused{"busy"}})},
      {"a hello instead of a pairing message", ceremony_error(1, F{hello("x")})},
      {"a spent invitation",
       peer::join::explain(base::Error("connection closed by the other side").context("reading a peer frame length"))
           .alternate()},
      {"a refused port, walked by the client", walk.failures[0] + "; " + walk.failures[1]},
      {"a refused port, walked by the fleet", fleet_walk.error().alternate()},
      {"a machine that still trusts this one", peer::pair::still_trusted(id_from(1).node_id())},
  };
  static const std::regex debug_form(R"([A-Za-z_]+ \{ )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.text);
    EXPECT_FALSE(std::regex_search(c.text, debug_form));
    EXPECT_EQ(c.text.find('{'), std::string::npos);
    EXPECT_EQ(c.text.find(".:"), std::string::npos);
    EXPECT_LE(count(c.text, "no address answered"), 1u);
    EXPECT_LE(count(c.text, at1 + ":"), 1u);
    EXPECT_LE(count(c.text, at2 + ":"), 1u);
  }
  EXPECT_EQ(cases[1].text, peer::pair::still_trusted(id_from(1).node_id()));
  EXPECT_EQ(cases[6].text, peer::join::kNotAccepting);
  EXPECT_EQ(fleet_walk.error().alternate(), "could not pair over any advertised address \u2014 connecting to " + at1 +
                                                ": Connection refused (os error 111): no address answered");
}

}  // namespace
