// The bench link over real pinned TLS on loopback: typed dial failures, the level check,
// the wait for a request's reply and the rules of an attach stream. The node is scripted
// frame by frame.

#include <gtest/gtest.h>

#include "agent/bench/link.hpp"
#include "agent/fleet/reach.hpp"
#include "scripted_node.hpp"

namespace {

using namespace std::chrono_literals;
using benchtest::Script;
using msg::bench::BenchRefusal;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench::JobState;
using peer::bench::AttachRefused;
using peer::bench::DialError;
using peer::bench::UnsupportedPeer;
using peer::link::text_of;
using peer::wire::PeerFrame;

// The request sent unless a test passes another. The tests are about the exchange and not about
// what is asked.
const BenchReq kStatus{BenchReq::Status{}};
BenchRep no_jobs() { return BenchRep{BenchRep::Status{}}; }
// The id that scripted refusals name as their sender. It comes from the reply, not from the TLS
// identity of the machine that was dialled.
const fleet::NodeId kBy = fleet::NodeId::parse(std::string(64, 'a')).value();

// A status request (or `req`) from `client` to whatever answers at `at`.
base::Result<peer::bench::Replied> request_from(benchtest::Client& client, peer::link::tcp::endpoint at,
                                                const BenchReq& req = kStatus) {
  // `run` drives the operation to its end and hands back its result, so the tests can be written
  // as plain sequential code.
  auto& s = client.session;
  return s.run(peer::bench::request(s.pins, at, *s.identity, s.intro, req, s.clock, s.limits));
}

// A client and a node that have pinned each other, so the handshake succeeds and a test can look
// at what follows. The limits are passed in so that tests of silence needn't wait for the
// defaults.
struct Pair {
  benchtest::Client client;
  benchtest::Machine node;
  explicit Pair(peer::bench::Limits limits = {}) : client(limits) {
    benchtest::pin(client.me, node);
    benchtest::pin(node, client.me);
  }
  base::Result<peer::bench::Replied> request(const benchtest::ScriptedNode& at, const BenchReq& req = kStatus) {
    return request_from(client, at.endpoint(), req);
  }
  // Only opens the stream. What the node says about the attach, a refusal included, is first seen
  // by `next`.
  base::Result<peer::bench::AttachStream> attach(const benchtest::ScriptedNode& at, std::uint64_t from_seq) {
    auto& s = client.session;
    return s.run(peer::bench::attach(s.pins, at.endpoint(), *s.identity, s.intro, benchtest::job(), from_seq,
                                     s.clock, s.limits));
  }
  // An empty optional means that the stream ended in order, while an error means that it broke
  // off.
  base::Result<std::optional<msg::bench_event::BenchEvent>> next(peer::bench::AttachStream& stream) {
    return client.session.run(stream.next_event());
  }
};

// The level comes from the peer's introduction. One that names no level counts as 1, so both rows
// must be refused, and the error carries the level, the id and the name for the message. Level 3
// itself is accepted.
TEST(BenchLink, OnlyPeersOfLevelThreeOrMoreCarryBenchFrames) {
  benchtest::Machine far;
  const auto id = far.id->node_id();
  peer::link::PeerIntro intro;
  intro.name = "old-box";
  for (auto [level, refused] : {std::pair{std::optional<std::uint32_t>{}, 1u}, {2u, 2u}}) {
    intro.version_max = level;
    auto checked = peer::bench::ensure_bench_capable(intro, id);
    ASSERT_FALSE(checked.ok());
    const auto* old = checked.error().find<UnsupportedPeer>();
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->version_max, refused);
    EXPECT_EQ(old->peer, id);
    EXPECT_EQ(checked.error().message(), "old-box (" + id.short_form() + ") speaks peer protocol " +
                                             std::to_string(refused) +
                                             " and cannot carry bench frames (this build speaks up to 3); upgrade it");
  }
  intro.version_max = 3;
  EXPECT_TRUE(peer::bench::ensure_bench_capable(intro, id).ok());
}

// Goes through the ways a dial can fail, from nobody listening to a peer that is too old. Commands
// give different advice for each, so the typed error must be found in the chain and not guessed
// from the text.
TEST(BenchLink, DialFailuresAreTypedSoCallersCanTellThemApart) {
  {
    // Nothing listening: a connect failure, whose source is the system's error.
    Pair p;
    benchtest::ScriptedNode unused(p.node, {});
    const auto nowhere = benchtest::closed_port();
    auto got = request_from(p.client, nowhere);
    ASSERT_FALSE(got.ok());
    const auto* dial = got.error().find<DialError>();
    ASSERT_NE(dial, nullptr);
    EXPECT_EQ(dial->kind, DialError::Kind::Connect);
    EXPECT_FALSE(dial->not_paired());
    EXPECT_EQ(got.error().message().rfind("connecting to " + text_of(nowhere) + ": ", 0), 0u) << got.error().message();
    // At least the dial's own message and the system's error below it, which tells a refused
    // connection from a missing route.
    ASSERT_GE(got.error().chain().size(), 2u);
  }
  {
    // A node this machine has not pinned is refused by this machine's own verifier.
    benchtest::Client client;
    benchtest::Machine stranger;
    // Pinned in one direction only: the node would accept this client, but the client doesn't know
    // the node.
    benchtest::pin(stranger, client.me);
    benchtest::ScriptedNode node(stranger, {});
    auto got = request_from(client, node.endpoint());
    ASSERT_FALSE(got.ok());
    const auto* dial = got.error().find<DialError>();
    ASSERT_NE(dial, nullptr) << got.error().alternate();
    EXPECT_EQ(dial->kind, DialError::Kind::Handshake);
    // Tells this machine's own refusal from other handshake failures. Only this one is certain to
    // mean that no pin exists here.
    EXPECT_TRUE(dial->not_paired()) << got.error().alternate();
    // The handshake failed first, so no request may have reached a machine that isn't trusted.
    EXPECT_TRUE(node.requests().empty());
  }
  {
    // A node that does not trust this machine refuses it only after the client's side of
    // the handshake is done; that is a handshake failure all the same.
    benchtest::Client client;
    benchtest::Machine wary;
    // The other direction: this machine knows the node, but the node doesn't know it.
    benchtest::pin(client.me, wary);
    benchtest::ScriptedNode node(wary, {});
    auto got = request_from(client, node.endpoint());
    ASSERT_FALSE(got.ok());
    const auto* dial = got.error().find<DialError>();
    ASSERT_NE(dial, nullptr) << got.error().alternate();
    EXPECT_EQ(dial->kind, DialError::Kind::Handshake);
    // False although trust is missing, because the pin exists on this side. The Distrusted payload
    // on the source reports the other case.
    EXPECT_FALSE(dial->not_paired());
    EXPECT_EQ(got.error().message(), "TLS handshake with " + text_of(node.endpoint()) +
                                         ": the other machine ended the TLS session with the alert \"bad certificate\"");
    // Marked as the lost trust of the machine this one's pins name.
    const auto* distrusted = dial->source ? dial->source->find<peer::reach::Distrusted>() : nullptr;
    ASSERT_NE(distrusted, nullptr);
    EXPECT_EQ(distrusted->name, "peer");
  }
  {
    // An old node answers its introduction without bench frames: nothing is sent to it.
    Pair p;
    Script old;
    // Without a level in its introduction the node counts as level 1, which is the number the
    // error must report.
    old.version_max = std::nullopt;
    benchtest::ScriptedNode node(p.node, {old});
    auto got = p.request(node);
    ASSERT_FALSE(got.ok());
    const auto* unsupported = got.error().find<UnsupportedPeer>();
    ASSERT_NE(unsupported, nullptr) << got.error().alternate();
    EXPECT_EQ(unsupported->version_max, 1u);
    EXPECT_EQ(unsupported->peer, p.node.id->node_id());
    EXPECT_EQ(unsupported->name, "bench-node");
  }
}

// Vitals may come before the reply, since a node sends them without being asked. At most eight
// frames are read, and other frames are not skipped, so a chatty node can't keep a request waiting
// without end.
TEST(BenchLink, ARequestTakesTheFirstReplyAmongEightFramesWithinItsDeadline) {
  auto refused = [] { return BenchRep{BenchRep::Refused{kBy, BenchRefusal{BenchRefusal::RateLimited{30}}}}; };
  // Queues `n` vitals frames and then, if given, one last frame. Without it the node stays
  // connected and says nothing more.
  auto vitals_then = [](int n, std::optional<benchtest::Frame> last) {
    Script s;
    for (int i = 0; i < n; ++i) s.frames.push_back(benchtest::vitals());
    if (last) s.frames.push_back(*last);
    return s;
  };
  struct Case {
    const char* what;
    Script script;
    // Null marks a row that must fail.
    std::function<BenchRep()> rep;  // else the failure's text, after the address
    // A leading space means that the text follows the node's address. Otherwise the text comes
    // before the address, and only the beginning of the message is compared.
    std::string failure;
  };
  // The limit counts frames and not vitals: seven and the reply make eight and succeed, while
  // after eight vitals the reply would be the ninth and is never read. A refusal counts as a reply
  // here, and judging it is left to the caller.
  std::vector<Case> cases = {
      {"seven vitals, then the reply", vitals_then(7, benchtest::reply(no_jobs())), no_jobs, ""},
      {"a refusal is a reply", vitals_then(0, benchtest::reply(refused())), refused, ""},
      {"eight vitals", vitals_then(8, benchtest::reply(no_jobs())), nullptr,
       " kept sending vitals instead of answering the bench request"},
      {"an event before the reply", vitals_then(1, benchtest::event(1)), nullptr, "expected a bench reply from "},
      {"vitals, then silence", vitals_then(3, std::nullopt), nullptr,
       " did not answer the bench request within 300ms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer::bench::Limits limits;
    // Short, because the row with silence has to wait for the whole limit.
    limits.reply = 300ms;
    Pair p(limits);
    benchtest::ScriptedNode node(p.node, {c.script});
    auto got = p.request(node);
    // Checked for failing rows too: the request is sent once and isn't repeated.
    ASSERT_EQ(node.requests(), std::vector<BenchReq>{kStatus});
    if (c.rep) {
      ASSERT_TRUE(got.ok()) << got.error().alternate();
      EXPECT_EQ(got->rep, c.rep());
      // The id of the machine at the other end. In the refusal row it differs from `kBy`, which
      // stays inside the reply.
      EXPECT_EQ(got->node, p.node.id->node_id());
      continue;
    }
    ASSERT_FALSE(got.ok());
    const std::string at = text_of(node.endpoint());
    const std::string text = got.error().alternate();
    // `front()` needs a text that isn't empty. The rows without one have a `rep` and have already
    // left through `continue`.
    if (c.failure.front() == ' ') {
      EXPECT_EQ(text, at + c.failure);
    } else {
      EXPECT_EQ(text.rfind(c.failure + at + ", got BenchEvent", 0), 0u) << text;
    }
  }
}

// The stream must hide what a viewer has already seen and what isn't an event. Of the frames sent,
// 1 to 4 are dropped as older than asked for, vitals and the heartbeat are passed over, 5, 6 and 7
// are handed out, and 8 is ignored because 7 ended the job.
TEST(BenchLink, AnAttachStreamHandsOutEachEventOnceAndInOrder) {
  Pair p;
  Script replay;
  // The node replays from the start; the client asked from 5.
  for (std::uint64_t seq = 1; seq <= 6; ++seq) replay.frames.push_back(benchtest::event(seq));
  replay.frames.push_back(benchtest::vitals());
  replay.frames.push_back(benchtest::heartbeat(JobState::Running, 6));
  replay.frames.push_back(benchtest::done(7, benchtest::passing()));
  replay.frames.push_back(benchtest::event(8));
  benchtest::ScriptedNode node(p.node, {replay});
  auto stream = p.attach(node, 5);
  ASSERT_TRUE(stream.ok()) << stream.error().alternate();
  // One less than the start asked for, as if everything before 5 had been seen. The next event
  // must have the number after this one.
  EXPECT_EQ(stream->last_seq(), 4u);
  std::vector<std::uint64_t> seen;
  // Three events and the end take four calls. The bound keeps a stream that fails to end from
  // looping for ever.
  for (int i = 0; i < 5; ++i) {
    auto got = p.next(*stream);
    ASSERT_TRUE(got.ok()) << got.error().alternate();
    if (!*got) break;
    seen.push_back((*got)->seq);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_TRUE(stream->done());
  // The start number is sent to the node as well, but the client filters by itself and doesn't
  // rely on it.
  EXPECT_EQ(node.requests(), (std::vector<BenchReq>{BenchReq{BenchReq::Attach{benchtest::job(), 5}}}));
}

// Numbers must follow one another without a hole, and a heartbeat saying Done may end the stream
// only when no event is still outstanding.
TEST(BenchLink, AnAttachStreamRefusesGapsAndEndsOnADoneHeartbeatWithNothingUnseen) {
  {
    // From 8, seq 7 is a repeat; 9 skips 8.
    Pair p;
    Script gap;
    // Attached from 8, the last seen number is 7, so the first frame is dropped silently. The
    // second should have been 8, and 9 is therefore an error.
    gap.frames = {benchtest::event(7), benchtest::event(9)};
    benchtest::ScriptedNode node(p.node, {gap});
    auto stream = p.attach(node, 8);
    ASSERT_TRUE(stream.ok());
    auto got = p.next(*stream);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(),
              text_of(node.endpoint()) + " skipped from seq 7 to 9 \u2014 re-attach from 8");
    // The gap must not move the position, as the advice to re-attach from 8 is this number plus
    // one.
    EXPECT_EQ(stream->last_seq(), 7u);
  }
  {
    // From 0, any first seq is accepted; a done heartbeat that reports 12 ends the stream
    // only once 12 was handed out.
    Pair p;
    Script beats;
    // When the first Done heartbeat arrives, 11 was handed out but 12 is reported, so reading goes
    // on. After event 12 the same heartbeat ends the stream.
    beats.frames = {benchtest::event(11), benchtest::heartbeat(JobState::Done, 12), benchtest::event(12),
                    benchtest::heartbeat(JobState::Done, 12)};
    benchtest::ScriptedNode node(p.node, {beats});
    auto stream = p.attach(node, 0);
    ASSERT_TRUE(stream.ok());
    std::vector<std::uint64_t> seen;
    // Two events and the end take three calls, and the fourth is only a margin.
    for (int i = 0; i < 4; ++i) {
      auto got = p.next(*stream);
      ASSERT_TRUE(got.ok()) << got.error().alternate();
      if (!*got) break;
      seen.push_back((*got)->seq);
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{11, 12}));
    EXPECT_TRUE(stream->done());
  }
}

// Three ways for a stream to break off. Each must reach the caller of `next` as an error and never
// as an orderly end, which would look like a finished job.
TEST(BenchLink, AnAttachStreamFailsOnARefusalAStrayReplyOrSilence) {
  const fleet::NodeId by = kBy;
  const BenchRefusal unknown{BenchRefusal::UnknownJob{benchtest::job()}};
  {
    Pair p;
    Script refusing;
    refusing.frames = {benchtest::reply(BenchRep{BenchRep::Refused{by, unknown}})};
    benchtest::ScriptedNode node(p.node, {refusing});
    auto stream = p.attach(node, 1);
    // Opening succeeds even though the node is about to refuse, because its answer is not read
    // until the first `next`.
    ASSERT_TRUE(stream.ok());
    auto got = p.next(*stream);
    ASSERT_FALSE(got.ok());
    // Typed, so a caller can read the refusal and its sender without taking the message apart.
    const auto* refused = got.error().find<AttachRefused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->by, by);
    EXPECT_EQ(refused->refusal, unknown);
    EXPECT_EQ(got.error().message(), text_of(node.endpoint()) + " refused the attach: no such job jb-1");
  }
  {
    Pair p;
    Script stray;
    stray.frames = {benchtest::reply(no_jobs())};
    benchtest::ScriptedNode node(p.node, {stray});
    auto stream = p.attach(node, 1);
    ASSERT_TRUE(stream.ok());
    auto got = p.next(*stream);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind("expected a bench event from " + text_of(node.endpoint()) + ", got ", 0), 0u)
        << got.error().message();
    // A stray reply must not pass for a refusal, since the node hasn't said anything about the
    // job.
    EXPECT_EQ(got.error().find<AttachRefused>(), nullptr);
  }
  {
    // Heartbeats and vitals keep the stream alive; silence past the idle limit ends it.
    peer::bench::Limits limits;
    limits.idle = 300ms;
    Pair p(limits);
    Script quiet;
    // After these three frames the node stays silent but connected, so only the idle limit can end
    // the wait.
    quiet.frames = {benchtest::event(1), benchtest::vitals(), benchtest::heartbeat(JobState::Running, 1)};
    benchtest::ScriptedNode node(p.node, {quiet});
    auto stream = p.attach(node, 1);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(p.next(*stream).ok());
    // The first call took event 1. This one passes over the vitals and the heartbeat, then waits
    // out the 300ms. The error names seq 1, so the caller knows where to attach again.
    auto got = p.next(*stream);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(),
              text_of(node.endpoint()) + " went silent for 300ms on an attached job (last seq 1)");
  }
}

}  // namespace
