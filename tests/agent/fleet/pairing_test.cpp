// Pairing from the browser: the code check, trying a machine's addresses one at a time,
// refusing the wrong machine, and pinning or unpinning once the person has decided.

#include <gtest/gtest.h>

#include "agent/runtime/runtime.hpp"
#include "fixture.hpp"

namespace {

using namespace fleettest;
using Shared = ScriptedTransport::Shared;

// Wires the fleet to a scripted transport and to the runtime's blocking pool, the two things
// pairing refuses to run without. The test and the transport share `script`: a test sets which
// address answers with what, even between calls, and reads back which addresses and codes were
// tried.
struct PairingFixture : Fixture {
  runtime::Runtime rt{1};
  std::shared_ptr<Shared> script = std::make_shared<Shared>();
  PairingFixture() {
    fleet->with_pairing(std::make_unique<ScriptedTransport>(script));
    fleet->with_blocking(rt.blocking());
  }

  base::Result<fleet::PendingPairing> pair(std::uint8_t node, std::string code = "12345678") {
    return rt.block_on(fleet->pair(nid(node), std::move(code)));
  }
  base::Result<fleet::PendingPairing> pair_at(std::string address, std::string code = "12345678") {
    return rt.block_on(fleet->pair_at(std::move(address), std::move(code)));
  }
};

// Folds both outcomes into one string, so a pairing that succeeds where a refusal is expected
// fails the comparison as "paired".
std::string text(const base::Result<fleet::PendingPairing>& r) { return r.ok() ? "paired" : r.error().alternate(); }

TEST(Pairing, RefusesCodesThatAreNot8BareDigitsBeforeAnythingElse) {
  // The Arabic-Indic entry is eight characters but sixteen bytes in UTF-8, so only ASCII digits
  // count.
  for (const char* code : {"1234 5678", "1234567", "123456789", "1234567a", "١٢٣٤٥٦٧٨", ""}) {
    EXPECT_EQ(fleet::check_code(code).error().message(), "a pairing code is 8 digits") << code;
  }
  // The code is text, not a number, so leading zeros count towards the eight.
  EXPECT_TRUE(fleet::check_code("00000000").ok());
  PairingFixture fx;
  // Node 0x01 has not been sighted here, so a later check would have answered "not visible";
  // getting the code message shows the code is judged first.
  EXPECT_EQ(text(fx.pair(0x01, "1234 5678")), "a pairing code is 8 digits");
  EXPECT_EQ(text(fx.pair_at("10.0.0.1", "1234-5678")), "a pairing code is 8 digits");
  EXPECT_TRUE(fx.script->tried.empty());
}

TEST(Pairing, PairsWithASightedAgentOverItsBeaconAddressesAndReturnsTheAnsweringAddress) {
  PairingFixture fx;
  EXPECT_EQ(text(fx.pair(0x01)), "that node is not visible on this network");
  // A sighting without addresses is refused differently from no sighting at all, and by the name
  // the beacon gave.
  fx.fleet->observe(beacon(0x01, "no-address", {}));
  EXPECT_EQ(text(fx.pair(0x01)), "no-address advertised no address to dial");

  fx.fleet->observe(beacon(0x01, "far", {"10.0.0.1", "fd00::1"}, 4000));
  // Only the second address is scripted. The first is refused, so the attempt moves on, with the
  // beacon's port 4000 on both and brackets around the IPv6 one.
  fx.script->script.emplace_back("[fd00::1]:4000", outcome(0x01));
  auto got = fx.pair(0x01);
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  EXPECT_EQ(fx.script->tried, (std::vector<std::string>{"10.0.0.1:4000", "[fd00::1]:4000"}));
  EXPECT_EQ(fx.script->codes.back(), "12345678");
  EXPECT_EQ(*got, (fleet::PendingPairing{std::string(64, 'a'), "far-box", "fd00::1", "1a2b-3c4d", nid(0x01)}));
  EXPECT_TRUE(fx.pins.load()->empty());  // nothing pinned before the person confirms

  // Replaces the whole script: the first address now answers, but as node 0x02, so the identity
  // check must reject a successful exchange.
  fx.script->script = {{"10.0.0.1:4000", outcome(0x02)}};
  EXPECT_EQ(text(fx.pair(0x01)), fmt::format("reached {} at 10.0.0.1:4000, but {} was selected", nid(0x02).short_form(),
                                             nid(0x01).short_form()));
}

TEST(Pairing, TriesTheNextAddressOnlyWhenNothingAnsweredAtThePreviousOne) {
  PairingFixture fx;
  ScriptedTransport transport(fx.script);
  // Clears the record before each run, so every `tried` assertion covers that run alone.
  auto over = [&](std::vector<fleet::SocketAddress> addresses) {
    fx.script->tried.clear();
    return fx.rt.block_on(fleet::pair_over_addresses(transport, std::move(addresses), "12345678"));
  };
  fleet::SocketAddress a{"10.0.0.1", 34334, false}, b{"10.0.0.2", 34334, false};
  auto wrong_code = base::Error("the other node refused: wrong code");
  fx.script->script = {{"10.0.0.2:34334", base::fail(wrong_code)}};

  // First refuses the connection, second answers with a wrong code: stops after the second.
  auto r = over({a, b});
  EXPECT_EQ(fx.script->tried.size(), 2u);
  EXPECT_EQ(r.error().message(), "could not pair over any advertised address — 10.0.0.1:34334: connection refused; "
                                 "10.0.0.2:34334: the other node refused: wrong code");
  EXPECT_FALSE(peer::reach::was_never_reached(r.error()));

  // First answers with a wrong code: the second is never tried.
  r = over({b, a});
  EXPECT_EQ(fx.script->tried, std::vector<std::string>{"10.0.0.2:34334"});

  // Nothing answered anywhere: the attempts, then the never-reached mark.
  fx.script->script.clear();
  r = over({a, b});
  EXPECT_EQ(r.error().message(), "could not pair over any advertised address — 10.0.0.1:34334: connection refused; "
                                 "10.0.0.2:34334: connection refused: no address answered");
  EXPECT_TRUE(peer::reach::was_never_reached(r.error()));
  // With no addresses there are no attempts to list, so the message gives its own reason.
  EXPECT_EQ(over({}).error().message(), "could not pair over any advertised address — no address to try");
}

TEST(Pairing, PairAtResolvesTheTypedAddressWithTheStandardPeerPortAndAcceptsAnyMachine) {
  PairingFixture fx;
  fx.script->script = {{"127.0.0.1:34334", outcome(0x07)}};
  // The surrounding spaces must be stripped and port 34334 added, or the scripted key would not
  // match.
  auto got = fx.pair_at(" 127.0.0.1 ");
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  EXPECT_EQ(got->node, nid(0x07));
  EXPECT_EQ(got->address, "127.0.0.1");

  Fixture bare;  // no transport plugged in
  runtime::Runtime rt(1);
  auto none = rt.block_on(bare.fleet->pair_at("127.0.0.1", "12345678"));
  EXPECT_EQ(none.error().message(), "this agent has no peer transport, so it cannot run a pairing ceremony");
  // Sighted first, so that the missing transport is what stops the pairing.
  bare.fleet->observe(beacon(0x01, "far"));
  none = rt.block_on(bare.fleet->pair(nid(0x01), "12345678"));
  EXPECT_EQ(none.error().message(), "this agent has no peer transport, so it cannot run a pairing ceremony");

  // A typed name is never resolved on the I/O worker: without a pool the pairing is refused.
  Fixture unpooled;
  unpooled.fleet->with_pairing(std::make_unique<ScriptedTransport>(std::make_shared<Shared>()));
  none = rt.block_on(unpooled.fleet->pair_at("127.0.0.1", "12345678"));
  EXPECT_EQ(none.error().message(), "this agent has no blocking pool, so it cannot resolve a typed address");
}

TEST(Pairing, TrustPinsTheConfirmedPeerAndUnpairForgetsItAndItsVouches) {
  Fixture fx;
  // The name carries outer spaces and a control character; trimming and dropping them leaves "far
  // box". The space after \x07 also ends the escape, since "b" is itself a hex digit.
  fleet::PendingPairing pending{std::string(64, 'c'), "  far\x07 box  ", "10.0.0.3", "1a2b-3c4d", nid(0x03)};
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_TRUE(fx.fleet->trust(pending, true).ok());
  auto pins = fx.pins.load();
  ASSERT_TRUE(pins.ok());
  const auto& pin = pins->at(nid(0x03));
  EXPECT_EQ(pin.public_key, std::string(64, 'c'));
  EXPECT_EQ(pin.name.str(), "far box");
  EXPECT_EQ(pin.last_address, "10.0.0.3");
  EXPECT_TRUE(pin.controller);
  EXPECT_FALSE(pin.bench);
  EXPECT_GE(pin.paired_at, before);
  EXPECT_LE(pin.paired_at, before + 60);

  // Two directions: 0x03 speaks for 0x09, and 0x04 speaks for 0x03. Unpairing 0x03 may remove only
  // the first.
  fx.fleet->record_vouches(nid(0x03), {vouched(0x09)});
  fx.fleet->record_vouches(nid(0x04), {vouched(0x03)});
  EXPECT_EQ(fx.fleet->unpair(nid(0x03)).value(), true);
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x09)));  // what it vouched for is gone
  EXPECT_TRUE(fx.fleet->vouch_for(nid(0x03)));   // what others say about it stays
  // Unpairing a node that has no pin is a success carrying false, not an error.
  EXPECT_EQ(fx.fleet->unpair(nid(0x03)).value(), false);

  fx.fleet->record_vouches(nid(0x05), {vouched(0x09)});
  fx.break_pins();
  EXPECT_FALSE(fx.fleet->unpair(nid(0x05)).ok());
  EXPECT_FALSE(fx.fleet->vouch_for(nid(0x09)));  // dropped even though the removal failed
}

TEST(Pairing, ATypedNameIsResolvedOnAPoolThread) {
  PairingFixture fx;
  fx.script->script = {{"127.0.0.1:34334", outcome(0x07)}};
  // The pool starts with no threads, so the count of one below can only come from this pairing.
  EXPECT_EQ(fx.rt.blocking().threads(), 0u);
  auto got = fx.pair_at("127.0.0.1");
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  EXPECT_EQ(got->node, nid(0x07));
  EXPECT_EQ(fx.rt.blocking().threads(), 1u);  // the resolver waited there, not on the I/O worker
}

}  // namespace
