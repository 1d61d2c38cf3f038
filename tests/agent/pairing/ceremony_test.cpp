// Two ceremonies stepped against each other stage by stage, as a connection would carry
// their frames, and single sides fed the frames a misbehaving peer might send.

#include "agent/pairing/ceremony.hpp"

#include <array>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "agent/pairing/code.hpp"
#include "agent/pairing/explain.hpp"
#include "base/text.hpp"
#include "keys.hpp"
#include "support/no_entropy.hpp"

namespace {

using pairingtest::id_from;

using peer::pair::Ceremony;
using peer::pair::PairingOutcome;
using peer::pair::PeerFrame;
using peer::pair::Role;
using peer::pair::Verdict;

PeerFrame::Hello hello(std::string name, std::uint32_t version = 1) {
  PeerFrame::Hello h;
  h.version = version;
  h.name = std::move(name);
  h.can_launch = true;
  h.version_max = 3;
  return h;
}

pairing::Bytes binding(std::uint8_t b = 7) { return pairing::Bytes(32, b); }

// Frames own their parts and do not copy; these carry nothing but text.
PeerFrame copy(const PeerFrame& f) {
  std::string text;
  f.serialize(text);
  return PeerFrame::deserialize(text).value();
}

struct Side {
  identity::Identity me;
  Ceremony c;
  std::optional<PairingOutcome> outcome;
  std::optional<base::Error> error;
  std::vector<PeerFrame> sent;

  PeerFrame send() {
    sent.push_back(c.own_frame());
    return copy(sent.back());
  }
  // Judges a frame; a parting frame counts as sent.
  void judge(const PeerFrame& f) {
    Verdict v = c.judge(f);
    if (v.parting) sent.push_back(std::move(*v.parting));
    if (!v.result) error = v.result.error();
    else if (*v.result) outcome = std::move(**v.result);
  }
  bool over() const { return outcome || error; }
};

Side side(const identity::Identity& me, const identity::Identity& peer, std::string_view code, Role role,
          std::string name, pairing::Bytes b = binding()) {
  auto c = Ceremony::begin(me, peer.node_id(), std::move(b), code, role, hello(std::move(name)));
  EXPECT_TRUE(c.ok());
  return Side{me, std::move(c).value(), {}, {}, {}};
}

// The stages as the connection orders them: the initiator's frame first, then the
// responder's; each side judges the other's frame once its own is out. A side that failed
// stops; its parting frame (if any) is what the other reads next.
void run(Side& init, Side& resp) {
  for (int stage = 0; stage < 4 && !init.over() && !resp.over(); ++stage) {
    PeerFrame from_init = init.send();
    PeerFrame from_resp = resp.send();
    resp.judge(from_init);
    init.judge(from_resp);
    if (resp.error && !init.over() && resp.sent.back() != from_resp) {
      // The responder refused after its own frame: the initiator reads that in the next stage.
      init.send();
      init.judge(resp.sent.back());
    }
  }
}

const identity::Identity kIdA = id_from(1);
const identity::Identity kIdB = id_from(2);

TEST(Ceremony, BothSidesEndWithTheSameWordsAndEachOthersKey) {
  Side init = side(kIdA, kIdB, "12345678", Role::Initiator, "alpha");
  Side resp = side(kIdB, kIdA, "12345678", Role::Responder, "be\x1b[2Jta");
  run(init, resp);
  ASSERT_TRUE(init.outcome) << init.error->alternate();
  ASSERT_TRUE(resp.outcome) << resp.error->alternate();
  EXPECT_EQ(init.outcome->words, resp.outcome->words);
  EXPECT_EQ(init.outcome->words.size(), 9u);
  EXPECT_EQ(init.outcome->words[4], '-');
  EXPECT_EQ(init.outcome->node, kIdB.node_id());
  EXPECT_EQ(init.outcome->public_key, kIdB.public_key_hex());
  EXPECT_EQ(init.outcome->name, "be\x1b[2Jta");  // as sent: callers clean it
  EXPECT_EQ(resp.outcome->node, kIdA.node_id());
  EXPECT_EQ(resp.outcome->name, "alpha");
  // The frames of the table, in order, from each side.
  std::vector<std::string> tags;
  for (const auto& f : init.sent) tags.emplace_back(peer::wire::tag_of(f));
  EXPECT_EQ(tags, (std::vector<std::string>{"hello", "pair_start", "pair_confirm", "pair_accepted"}));
  tags.clear();
  for (const auto& f : resp.sent) tags.emplace_back(peer::wire::tag_of(f));
  EXPECT_EQ(tags, (std::vector<std::string>{"hello", "pair_answer", "pair_confirm", "pair_accepted"}));
  EXPECT_EQ(std::get<PeerFrame::PairStart>(init.sent[1].v).message.size(), 66u);
}

TEST(Ceremony, WrongCodeOrRelayedBindingFailsConfirmationOnBothSides) {
  const std::string kFailed = "key confirmation failed: wrong code, or something is relaying this connection";
  for (bool relay : {false, true}) {
    Side init = side(kIdA, kIdB, "12345678", Role::Initiator, "a");
    Side resp = side(kIdB, kIdA, relay ? "12345678" : "12345679", Role::Responder, "b", binding(relay ? 8 : 7));
    run(init, resp);
    ASSERT_TRUE(init.error && resp.error);
    EXPECT_EQ(init.error->message(), kFailed);
    EXPECT_EQ(resp.error->message(), kFailed);
    EXPECT_EQ(init.sent.back(), (PeerFrame{PeerFrame::PairRefused{"key confirmation failed"}}));
    EXPECT_EQ(resp.sent.back(), (PeerFrame{PeerFrame::PairRefused{"key confirmation failed"}}));
  }
}

TEST(Ceremony, InitiatorWhoseCheckPassedReadsTheResponderRefusalInAcceptance) {
  Side init = side(kIdA, kIdB, "12345678", Role::Initiator, "a");
  Side resp = side(kIdB, kIdA, "12345678", Role::Responder, "b");
  for (int stage = 0; stage < 2; ++stage) {
    PeerFrame f = init.send();
    PeerFrame g = resp.send();
    resp.judge(f);
    init.judge(g);
  }
  // The initiator's MAC arrives damaged; the responder refuses, the initiator's check passes.
  PeerFrame mine = init.send();
  std::get<PeerFrame::PairConfirm>(mine.v).mac[0] ^= 1;
  PeerFrame theirs = resp.send();
  resp.judge(mine);
  init.judge(theirs);
  ASSERT_TRUE(resp.error);
  ASSERT_FALSE(init.over());
  EXPECT_EQ(peer::wire::tag_of(init.send()), "pair_accepted");
  init.judge(resp.sent.back());
  ASSERT_TRUE(init.error);
  EXPECT_EQ(init.error->message(), "the other node refused: key confirmation failed");
}

// A side taken to `stage` with an honest peer, then fed `received` in that stage.
std::optional<base::Error> judged_at(int stage, const PeerFrame& received, Role role = Role::Initiator) {
  Side me = side(kIdA, kIdB, "12345678", role, "a");
  Side other = side(kIdB, kIdA, "12345678", role == Role::Initiator ? Role::Responder : Role::Initiator, "b");
  for (int s = 0; s < stage; ++s) {
    PeerFrame f = me.send();
    me.judge(other.send());
    other.judge(f);
    if (me.over()) return me.error;
  }
  me.send();
  me.judge(received);
  EXPECT_FALSE(me.outcome);
  return me.error;
}

void expect_chain(int stage, const PeerFrame& frame, const std::vector<std::string>& chain) {
  auto e = judged_at(stage, frame);
  ASSERT_TRUE(e) << fmt::format("{}", frame);
  EXPECT_EQ(e->chain(), chain) << fmt::format("stage {}: {}", stage, frame);
}

TEST(Ceremony, UnexpectedAndMalformedFramesGiveTheirErrors) {
  using F = PeerFrame;
  const std::string kFailed = "key confirmation failed: wrong code, or something is relaying this connection";
  expect_chain(0, F{F::PairRefused{"no"}}, {"expected a hello, got a pair_refused frame"});
  expect_chain(0, F{hello("x", 2)}, {"this node speaks peer protocol 1, the other speaks 2"});
  expect_chain(1, F{hello("x")}, {"expected a pairing message, got a hello frame"});
  expect_chain(1, F{F::PairAnswer{"abc"}}, {"peer sent a malformed pairing message", "odd number of digits"});
  expect_chain(1, F{F::PairAnswer{"zz"}},
               {"peer sent a malformed pairing message", "invalid character 'z' at position 0"});
  expect_chain(1, F{F::PairAnswer{"53" + std::string(62, '0')}}, {"pairing message was malformed: WrongLength"});
  expect_chain(1, F{F::PairAnswer{"41" + std::string(64, '0')}}, {"pairing message was malformed: BadSide"});
  expect_chain(1, F{F::PairAnswer{"5301" + std::string(62, '0')}}, {"pairing message was malformed: CorruptMessage"});
  expect_chain(1, F{F::PairRefused{"busy\x1b]52;c;Zm9v\x07 now\u202e"}}, {"the other node refused: busy now"});
  expect_chain(2, F{F::PairAnswer{"00"}}, {"expected key confirmation, got a pair_answer frame"});
  expect_chain(2, F{F::PairConfirm{"not hex"}}, {kFailed});
  expect_chain(2, F{F::PairConfirm{std::string(62, 'a')}}, {kFailed});
  expect_chain(2, F{F::PairConfirm{std::string(66, 'a')}}, {kFailed});
  expect_chain(2, F{F::PairRefused{"no"}}, {"the other node refused: no"});
  expect_chain(3, F{F::PairConfirm{"00"}}, {"expected an acceptance, got a pair_confirm frame"});
  expect_chain(3, F{F::PairAccepted{id_from(3).public_key_hex()}},
               {"the key offered for pinning is not the key that authenticated",
                "public key does not match the fingerprint it claims"});
  expect_chain(3, F{F::PairRefused{"key confirmation failed"}}, {"the other node refused: key confirmation failed"});
}

// A machine that still holds this one's pin answers a pairing as it answers a paired machine:
// its hello carries a vouched list and vitals follow where a pairing message belongs, or
// nothing follows at all when it has no sample. The person is told what to do, in words.
TEST(Ceremony, AMachineThatStillTrustsThisOneIsNamedInPlainWords) {
  using F = PeerFrame;
  const std::string kWords = peer::pair::still_trusted(kIdA.node_id());
  EXPECT_NE(kWords.find("`corvanectl peer remove " + kIdA.node_id().short_form() + "`"), std::string::npos);
  PeerFrame::Hello as_paired = hello("b");
  as_paired.vouched = std::vector<fleet::vouch::VouchedPeer>{};

  for (bool pinned_hello : {true, false}) {
    Side me = side(kIdA, kIdB, "12345678", Role::Initiator, "a");
    me.send();
    me.judge(F{pinned_hello ? as_paired : hello("b")});
    me.send();
    me.judge(F{F::Vitals{}});
    ASSERT_TRUE(me.error) << pinned_hello;
    EXPECT_EQ(me.error->chain(), std::vector<std::string>{kWords}) << pinned_hello;
  }

  // The connection ends where the pairing message belongs.
  const base::Error eof("reading a peer frame length: end of stream");
  Side linked = side(kIdA, kIdB, "12345678", Role::Initiator, "a");
  linked.send();
  linked.judge(F{as_paired});
  linked.send();
  EXPECT_EQ(linked.c.read_failed(eof).chain(), std::vector<std::string>{kWords});
  // An ordinary pairing peer that goes away keeps the read's own error.
  Side plain = side(kIdA, kIdB, "12345678", Role::Initiator, "a");
  plain.send();
  plain.judge(F{hello("b")});
  plain.send();
  EXPECT_EQ(plain.c.read_failed(eof).chain(), eof.chain());
}

TEST(Ceremony, AcceptsEitherExchangeFrameAndUpperCaseHex) {
  // The initiator takes the responder's message as pair_start, all in capitals; the
  // responder takes the initiator's key in capitals.
  Side init = side(kIdA, kIdB, "12345678", Role::Initiator, "a");
  Side resp = side(kIdB, kIdA, "12345678", Role::Responder, "b");
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  for (int stage = 0; stage < 4; ++stage) {
    PeerFrame f = init.send();
    PeerFrame g = resp.send();
    if (auto* a = std::get_if<PeerFrame::PairAnswer>(&g.v)) g = PeerFrame{PeerFrame::PairStart{upper(a->message)}};
    if (auto* c = std::get_if<PeerFrame::PairConfirm>(&g.v)) c->mac = upper(c->mac);
    if (auto* k = std::get_if<PeerFrame::PairAccepted>(&f.v)) k->public_key = upper(k->public_key);
    resp.judge(f);
    init.judge(g);
  }
  ASSERT_TRUE(init.outcome && resp.outcome);
  EXPECT_EQ(init.outcome->words, resp.outcome->words);
  EXPECT_EQ(resp.outcome->public_key, upper(kIdA.public_key_hex()));
}

TEST(Ceremony, JudgingBeforeSendingIsRefusedNotUndefined) {
  Side s = side(kIdA, kIdB, "12345678", Role::Responder, "a");
  s.judge(PeerFrame{hello("b")});
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(), "the pairing ceremony judged a frame before sending its own");
}

TEST(Ceremony, RefusesACodeOfTheWrongShapeBeforeAnyFrame) {
  for (std::string code : {"1234 5678", "1234567", "123456789", "1234567a", ""}) {
    auto c = Ceremony::begin(kIdA, kIdB.node_id(), binding(), code, Role::Initiator, hello("a"));
    ASSERT_FALSE(c.ok()) << code;
    EXPECT_EQ(c.error().message(), "a pairing code is 8 digits");
  }
}

TEST(PairingCode, ShapeDigitsAndGrouping) {
  for (std::string_view ok : {"00000000", "12345678", "99999999"}) EXPECT_TRUE(pairing::looks_like_code(ok));
  for (std::string_view bad : {"1234 5678", "1234567", "123456789", "1234567a", "", "１２３４５６７８"}) {
    EXPECT_FALSE(pairing::looks_like_code(bad)) << bad;
  }
  // Bytes of 250 and above are passed over: 255, 7, 19 give the digits 7 and 9.
  std::vector<std::uint8_t> stream = {255, 7, 19, 250, 0, 10, 249, 100, 251, 3, 4};
  std::size_t i = 0;
  auto code = pairing::PairingCode::from_bytes([&] { return stream.at(i++); });
  EXPECT_EQ(code.text(), "79009034");
  EXPECT_EQ(code.grouped(), "7900 9034");
  auto fresh = pairing::PairingCode::generate();
  EXPECT_TRUE(pairing::looks_like_code(fresh.text()));
}

TEST(PairingCodeDeathTest, NoEntropyIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        if (!testsupport::deny_getrandom()) std::abort();
        (void)pairing::PairingCode::generate();
      },
      "the OS must supply entropy: .*os error 38");
}

// The plain sentence stands alone over the transport's words for a refusal, and over the
// other machine's own words when it said some.
TEST(Explain, PlainWordsForARefusedJoinerOnlyWhenTheChainShowsIt) {
  EXPECT_EQ(std::string_view(peer::join::kNotAccepting).size(), 151u);
  enum class Said { Alone, OverTheRefusal, Unchanged };
  struct Case {
    base::Error in;
    Said said;
  };
  std::vector<Case> cases = {
      {base::Error("received fatal alert: CertificateUnknown").context("reading a peer frame length"), Said::Alone},
      {base::Error("the other machine ended the TLS session with the alert \"bad certificate\"")
           .context("reading a peer frame length"),
       Said::Alone},
      {base::Error("Broken pipe (os error 32)").context("writing a peer frame"), Said::Alone},
      {base::Error("peer closed connection without sending TLS close_notify: connection closed"), Said::Alone},
      {base::Error(peer::pair::refusal_message("your certificate is odd")), Said::OverTheRefusal},
      {base::Error("key confirmation failed: wrong code, or something is relaying this connection"), Said::Unchanged},
      {base::Error("Certificate gone"), Said::Unchanged},  // the search is case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.alternate());
    base::Error out = peer::join::explain(c.in);
    switch (c.said) {
      case Said::Alone: EXPECT_EQ(out.chain(), std::vector<std::string>{peer::join::kNotAccepting}); break;
      case Said::OverTheRefusal:
        EXPECT_EQ(out.chain(), (std::vector<std::string>{peer::join::kNotAccepting, c.in.message()}));
        break;
      case Said::Unchanged: EXPECT_EQ(out.chain(), c.in.chain()); break;
    }
  }
}

TEST(Refusal, ReasonIsSanitisedAndCut) {
  EXPECT_EQ(peer::pair::refusal_message("a\nb\x1b[31mc"), "the other node refused: abc");
  std::string long_reason(5000, 'r');
  EXPECT_EQ(peer::pair::refusal_message(long_reason), "the other node refused: " + std::string(2000, 'r') + "\u2026");
}

}  // namespace
