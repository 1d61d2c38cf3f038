// The session's fleet and pairing answers against a scripted fleet view and the fake clock:
// the pending exchange's life (replaced, cleared, taken by a decision, too old at 600 s),
// the exact decision texts, join codes and their addresses, and unpairing.

#include <algorithm>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/browser/session/session.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "support/said.hpp"

namespace {

using namespace std::chrono_literals;
using fleet::LinkClass;
using fleet::NodeAddress;
using fleet::NodeId;
using msg::ClientMsg;
using msg::error::AgentError;
using msg::server::ServerMsg;
using S = ServerMsg;

// Every byte takes the same value, so equal arguments give equal ids and different ones give
// different ids. That is how a request naming nid(0x01) matches a scripted peer(0x01).
NodeId nid(std::uint8_t b) {
  NodeId::Bytes bytes;
  bytes.fill(b);
  return NodeId::from_bytes(bytes);
}

// Only the node id varies. The name, the address and the words 1a2b-3c4d are fixed, and the tests
// expect them back unchanged in the pairing replies.
fleet::PendingPairing peer(std::uint8_t b) {
  return fleet::PendingPairing{std::string(64, 'a'), "far-box", "10.0.0.9", "1a2b-3c4d", nid(b)};
}

// Answers from a script and records what the session asked.
class ScriptedView final : public fleet::FleetView {
 public:
  std::vector<fleet::node::NodeDescriptor> rows;
  // Both pair and pair_at answer with this, and it stays in force until a test assigns another
  // value. Assigning a failure makes every later exchange fail.
  base::Result<fleet::PendingPairing> paired = peer(0x01);
  // A default Status is success, so confirmations are trusted unless a test puts an error here.
  base::Status trusted;
  // Three outcomes can be scripted: true for a pin removed, false for a node that was not paired,
  // and an error when the removal itself failed.
  base::Result<bool> unpaired = true;
  std::vector<std::pair<fleet::PendingPairing, bool>> trusts;
  // Shared by pair and pair_at, in call order, and holding the code as it arrived from the
  // session, after any tidying there.
  std::vector<std::string> codes;

  std::vector<fleet::node::NodeDescriptor> nodes() override { return rows; }
  // Needs a row that is both marked local and has this id, so with no rows no node counts as
  // local.
  bool is_local(const NodeId& node) const override {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.is_local && r.id == node; });
  }
  // The node asked for is ignored: the answer names whichever peer is scripted. A test that pairs
  // with a node other than 0x01 has to set paired first if the ids are to agree.
  runtime::Task<base::Result<fleet::PendingPairing>> pair(NodeId, std::string code) override {
    codes.push_back(code);
    co_return paired;
  }
  runtime::Task<base::Result<fleet::PendingPairing>> pair_at(std::string, std::string code) override {
    codes.push_back(code);
    co_return paired;
  }
  // The call is recorded before the scripted status is returned, so trusts also counts attempts
  // that fail.
  base::Status trust(const fleet::PendingPairing& pending, bool controller) override {
    trusts.emplace_back(pending, controller);
    return trusted;
  }
  base::Result<bool> unpair(const NodeId&) override { return unpaired; }
};

using testsupport::Said;

// One session over real server state, with only the fleet view and the clock faked. The state and
// the join window share the same clock, so one advance moves both. Members are initialised in
// declaration order, so clock has to stay above window, which is built from it, and rt above the
// session, which is then destroyed first.
struct SessionFixture {
  runtime::Runtime rt{1};
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<ScriptedView> view = std::make_shared<ScriptedView>();
  std::shared_ptr<joining::JoinWindow> window = std::make_shared<joining::JoinWindow>(clock);
  std::shared_ptr<server::ServerState> state;
  // Starts at 0, which the session treats as a peer listener that is not accepting yet. Sending a
  // port number, such as 40000, is what silences the warning on minting.
  runtime::Watch<std::uint16_t>::Sender accepting = runtime::Watch<std::uint16_t>::make(0);
  std::unique_ptr<session::Session> s;

  // With false, the fleet view, the join window and the accepting watch all stay unset, while the
  // clock is still supplied.
  explicit SessionFixture(bool with_services = true) {
    state = std::make_shared<server::ServerState>(server::ServerState{
        .registries = std::make_shared<const registry::RegistrySet>(),
        .events = runtime::Broadcast<server::ServerMsg>::make(256),
        .blocking = rt.blocking(),
    });
    state->clock = clock;
    if (with_services) {
      state->fleet = view;
      state->join_window = window;
      state->peer_accepting = accepting.subscribe();
    }
    s = std::make_unique<session::Session>(state);
    // Marks the greeting as done, so the tests can send requests straight away without a token
    // exchange.
    s->greeting = session::Greeting::Greeted;
  }
  // Runs the handler to completion on the calling thread. A missing reply is recorded as a failure
  // and replaced by a NotReady error, so the optional is never dereferenced empty.
  ServerMsg ask(decltype(ClientMsg::v) m) {
    auto reply = rt.block_on(s->handle(ClientMsg{std::move(m)}));
    EXPECT_TRUE(reply.has_value());
    return reply ? std::move(*reply) : S{S::Error{std::nullopt, AgentError{AgentError::NotReady{}}}};
  }
  S::PairDecision confirm(std::uint8_t node, bool control = false) {
    return decision(ask(ClientMsg::ConfirmPairing{9, nid(node), control}));
  }
  S::PairDecision reject(std::uint8_t node) { return decision(ask(ClientMsg::RejectPairing{9, nid(node)})); }
  // Always sends id 4 and a well-formed code. std::get throws if the session answers with anything
  // but a PairResult, which ends the test there.
  S::PairResult pair(std::uint8_t node) {
    auto m = ask(ClientMsg::PairPeer{4, nid(node), "12345678"});
    return std::get<S::PairResult>(m.v);
  }
  // A reply of another kind fails the test but still yields a placeholder, so the comparison that
  // follows can print something readable.
  static S::PairDecision decision(const ServerMsg& m) {
    const auto* d = std::get_if<S::PairDecision>(&m.v);
    EXPECT_NE(d, nullptr);
    return d ? *d : S::PairDecision{0, nid(0), false, "not a decision"};
  }
};

const char kNothing[] =
    "there is no exchange waiting on this connection. Pair again \u2014 the words are only meaningful for the "
    "exchange that produced them.";
const char kWrongMachine[] = "that is not the machine this connection just paired with. Nothing was trusted.";
const char kTooOld[] = "those words are too old to act on. Pair again.";
const char kNoneToReject[] = "there was no exchange waiting; nothing was trusted.";

// Follows one pending exchange at a time through each way a confirmation can end. Whatever the
// outcome, a confirmation uses the exchange up, so each section has to pair again.
TEST(SessionPairing, OnlyAConfirmationOfTheSameMachineWithin600SecondsPinsIt) {
  SessionFixture fx;
  EXPECT_EQ(fx.confirm(0x01), (S::PairDecision{9, nid(0x01), false, kNothing}));

  EXPECT_EQ(fx.pair(0x01), (S::PairResult{4, nid(0x01), true, "1a2b-3c4d", ""}));
  EXPECT_EQ(fx.view->codes, std::vector<std::string>{"12345678"});
  EXPECT_TRUE(fx.view->trusts.empty());  // nothing trusted before the person confirms
  // One second under the limit: the age must be below 600 s for the confirmation to count.
  fx.clock->advance(599s);
  EXPECT_EQ(fx.confirm(0x01, true), (S::PairDecision{9, nid(0x01), true, ""}));
  ASSERT_EQ(fx.view->trusts.size(), 1u);
  EXPECT_EQ(fx.view->trusts[0], std::pair(peer(0x01), true));
  // The successful confirmation took the exchange, so repeating it finds nothing and cannot pin
  // twice.
  EXPECT_EQ(fx.confirm(0x01), (S::PairDecision{9, nid(0x01), false, kNothing}));

  // Too old at 600 s; the exchange is gone afterwards all the same.
  fx.pair(0x01);
  // The age counts from the latest pairing, not from the start of the test: this one began at 599
  // s on the fake clock, so it is now exactly 600 s old, which is already too old.
  fx.clock->advance(600s);
  EXPECT_EQ(fx.confirm(0x01), (S::PairDecision{9, nid(0x01), false, kTooOld}));
  EXPECT_EQ(fx.confirm(0x01).detail, kNothing);

  // Another machine named: refused, and the right one finds nothing afterwards.
  fx.pair(0x01);
  EXPECT_EQ(fx.confirm(0x02), (S::PairDecision{9, nid(0x02), false, kWrongMachine}));
  EXPECT_EQ(fx.confirm(0x01).detail, kNothing);
  // Still the single entry from the first confirmation: neither the expired nor the mismatched one
  // reached trust().
  EXPECT_EQ(fx.view->trusts.size(), 1u);
}

// The page's code field takes the code as the other machine shows it; anything else reaches
// the fleet as typed, which refuses it as before.
TEST(SessionPairing, ACodeTypedAsShownReachesTheFleetAsItsDigits) {
  struct Case {
    const char* typed;
    const char* reaches;
  } cases[] = {
      {"34103415", "34103415"}, {"3410 3415", "34103415"}, {"3410-3415", "34103415"},
      {"3410 341", "3410 341"}, {"abcd efgh", "abcd efgh"},
  };
  // A fresh fixture for each row keeps codes empty at the start, so the two entries expected come
  // from this row's PairPeer and PairPeerAt. "3410 3415" loses its separator and arrives as eight
  // digits, while "3410 341" has only seven and keeps its space.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    SessionFixture fx;
    (void)fx.ask(ClientMsg::PairPeer{4, nid(0x01), c.typed});
    (void)fx.ask(ClientMsg::PairPeerAt{5, "far.example", c.typed});
    EXPECT_EQ(fx.view->codes, (std::vector<std::string>{c.reaches, c.reaches}));
  }
}

TEST(SessionPairing, AFailedExchangeOrARejectionLeavesNothingToConfirm) {
  SessionFixture fx;
  fx.pair(0x01);
  // The context goes in front of the cause, so the reply reads "could not pair over any advertised
  // address: no address answered".
  fx.view->paired = base::fail(base::Error("no address answered").context("could not pair over any advertised address"));
  EXPECT_EQ(fx.pair(0x01), (S::PairResult{4, nid(0x01), false, std::nullopt,
                                          "could not pair over any advertised address: no address answered"}));
  // The first exchange with 0x01 had succeeded, yet the failed second attempt cleared it, so old
  // words cannot be confirmed after a failure.
  EXPECT_EQ(fx.confirm(0x01).detail, kNothing);

  auto at = fx.ask(ClientMsg::PairPeerAt{5, "far.example", "12345678"});
  // With no machine reached there is no node to name: the id is null and the name and address are
  // empty, unlike PairResult, which echoes the node asked for.
  EXPECT_EQ(std::get<S::PairAtResult>(at.v),
            (S::PairAtResult{5, std::nullopt, "", "", false, std::nullopt,
                             "could not pair over any advertised address: no address answered"}));

  fx.view->paired = peer(0x03);
  at = fx.ask(ClientMsg::PairPeerAt{5, "far.example", "12345678"});
  EXPECT_EQ(std::get<S::PairAtResult>(at.v), (S::PairAtResult{5, nid(0x03), "far-box", "10.0.0.9", true, "1a2b-3c4d", ""}));
  // The pending exchange is with 0x03. An empty detail means something was cleared, and the next
  // rejection, though it names the right node, finds nothing left.
  EXPECT_EQ(fx.reject(0x07), (S::PairDecision{9, nid(0x07), false, ""}));  // any node clears it
  EXPECT_EQ(fx.reject(0x03), (S::PairDecision{9, nid(0x03), false, kNoneToReject}));
  EXPECT_EQ(fx.confirm(0x03).detail, kNothing);
  EXPECT_TRUE(fx.view->trusts.empty());
}

// A failed trust() must come back as trusted false, with the cause inside the text, so the page
// never shows a pairing that was not saved.
TEST(SessionPairing, APinThatCannotBeWrittenTrustsNothingAndSaysWhy) {
  SessionFixture fx;
  fx.view->trusted = base::fail(base::Error("peers.json is read-only"));
  fx.pair(0x01);
  EXPECT_EQ(fx.confirm(0x01),
            (S::PairDecision{9, nid(0x01), false,
                             "the exchange completed but the pin could not be written: peers.json is read-only. This "
                             "machine does not trust " +
                                 nid(0x01).short_form() + " \u2014 pair again once that is fixed."}));
}

TEST(SessionPairing, WithoutAFleetViewOrJoinWindowTheSessionListsNothingAndIsNotReady) {
  SessionFixture fx(false);
  auto not_ready = [](const ServerMsg& m) {
    const auto* e = std::get_if<S::Error>(&m.v);
    return e && e->id == std::optional<std::uint32_t>(3) && e->error == AgentError{AgentError::NotReady{}};
  };
  // Listing and watching answer with an empty list instead of an error, whereas pairing, unpairing
  // and minting need a service and report NotReady.
  EXPECT_EQ(std::get<S::Nodes>(fx.ask(ClientMsg::ListNodes{3}).v), (S::Nodes{3, {}}));
  EXPECT_EQ(std::get<S::Nodes>(fx.ask(ClientMsg::WatchFleet{3}).v), (S::Nodes{3, {}}));
  EXPECT_TRUE(not_ready(fx.ask(ClientMsg::PairPeer{3, nid(1), "12345678"})));
  EXPECT_TRUE(not_ready(fx.ask(ClientMsg::PairPeerAt{3, "x", "12345678"})));
  EXPECT_TRUE(not_ready(fx.ask(ClientMsg::UnpairPeer{3, nid(1)})));
  EXPECT_TRUE(not_ready(fx.ask(ClientMsg::MintJoinCode{3, false})));
  // Revoking is not an error without a window: the reply is the same empty invitation as after a
  // real revocation.
  EXPECT_EQ(std::get<S::JoinInvitation>(fx.ask(ClientMsg::RevokeJoinCode{3}).v), (S::JoinInvitation{3, {}, {}, 0}));
}

TEST(SessionJoin, AMintedCodeNamesThisNodesDialableAddressesBestLinkFirst) {
  SessionFixture fx;
  // Not the local row, so its address must not be offered, even though it comes first in the view
  // and has the fastest kind of link.
  fleet::node::NodeDescriptor other{.id = nid(0x02)};
  other.addresses = {NodeAddress{"", "10.1.1.1", 24, LinkClass::InfiniBand, {}, true}};
  fleet::node::NodeDescriptor own{.id = nid(0x80), .is_local = true};
  // From these seven the loopback and virtual addresses are dropped. The rest are ordered
  // InfiniBand, Ethernet, wireless, unverified, and eth0 stays ahead of eth1 because equal links
  // keep their listed order.
  own.addresses = {
      NodeAddress{"wlan0", "192.168.1.7", 24, LinkClass::Wireless, {}, false},
      NodeAddress{"lo", "127.0.0.1", 8, LinkClass::Loopback, {}, false},
      NodeAddress{"eth0", "10.0.0.5", 24, LinkClass::Ethernet, {}, false},
      NodeAddress{"docker0", "172.17.0.1", 16, LinkClass::Virtual, {}, false},
      NodeAddress{"ib0", "10.2.0.5", 24, LinkClass::InfiniBand, {}, true},
      NodeAddress{"eth1", "10.3.0.5", 24, LinkClass::Ethernet, {}, false},
      NodeAddress{"x", "fd00::5", 64, LinkClass::Unverified, {}, false},
  };
  fx.view->rows = {other, own};

  // Has to exist before the request, since it captures what the session logs while minting.
  Said said;
  auto minted = std::get<S::JoinInvitation>(fx.ask(ClientMsg::MintJoinCode{6, true}).v);
  EXPECT_EQ(said.get(),
            "warning: minting a join code while this machine's peer channel is not accepting on 34334. Until it is, "
            "nothing can complete this join \u2014 the far machine will see \"Connection refused\".\n");
  ASSERT_TRUE(minted.code.has_value());
  EXPECT_EQ(minted.code->size(), 8u);
  EXPECT_EQ(minted.addresses, (std::vector<std::string>{"10.2.0.5", "10.0.0.5", "10.3.0.5", "192.168.1.7", "fd00::5"}));
  EXPECT_EQ(minted.expires_in_s, 600u);
  EXPECT_TRUE(fx.window->is_open());

  // Once the listener accepts, minting is quiet; the new code replaces the old one.
  fx.accepting.send(40000);
  // Drops the first warning, so the empty check below speaks for the second mint alone.
  said.clear();
  auto again = std::get<S::JoinInvitation>(fx.ask(ClientMsg::MintJoinCode{6, false}).v);
  EXPECT_EQ(said.get(), "");
  // The attempt carries the code the window currently holds. Comparing it with the second
  // invitation shows that the first code no longer counts.
  auto attempt = fx.window->begin_attempt();
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->code, *again.code);

  EXPECT_EQ(std::get<S::JoinInvitation>(fx.ask(ClientMsg::RevokeJoinCode{7}).v), (S::JoinInvitation{7, {}, {}, 0}));
  EXPECT_FALSE(fx.window->is_open());
}

TEST(SessionFleet, ListsTheViewsRowsInOrderAndUnpairsWithTheExactTexts) {
  SessionFixture fx;
  // 0x80 stands before 0x01, so a session that sorted rows by id would fail the comparison.
  fx.view->rows = {fleet::node::NodeDescriptor{.id = nid(0x80), .is_local = true},
                   fleet::node::NodeDescriptor{.id = nid(0x01)}};
  EXPECT_EQ(std::get<S::Nodes>(fx.ask(ClientMsg::ListNodes{2}).v), (S::Nodes{2, fx.view->rows}));

  // trusted is false even when unpairing worked, as the node is no longer trusted. Only the empty
  // detail tells success from "that node was not paired".
  EXPECT_EQ(fx.decision(fx.ask(ClientMsg::UnpairPeer{8, nid(0x01)})), (S::PairDecision{8, nid(0x01), false, ""}));
  fx.view->unpaired = false;
  EXPECT_EQ(fx.decision(fx.ask(ClientMsg::UnpairPeer{8, nid(0x01)})),
            (S::PairDecision{8, nid(0x01), false, "that node was not paired"}));
  fx.view->unpaired = base::fail(base::Error("permission denied").context("writing peers.json"));
  auto failed = fx.ask(ClientMsg::UnpairPeer{8, nid(0x01)});
  // A failure to unpair comes back as an Error with the request's id, not as a PairDecision, so
  // this reply is compared directly and not through decision().
  EXPECT_EQ(failed, (S{S::Error{8, AgentError{AgentError::InvalidMessage{"writing peers.json: permission denied"}}}}));
}

}  // namespace
