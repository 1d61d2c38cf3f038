// The bench service over a real peer connection on loopback: a pinned peer's bench requests
// under the grant of its pin, a node without a bench host, and the attach stream (replay,
// live events, heartbeats on a fake clock, a grant withdrawn, a peer that speaks, a frame
// that cannot be written).

#include "../peer/peer_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "host_fixture.hpp"
#include "agent/bench/serve.hpp"
#include "support/fake_host.hpp"

namespace {

using namespace peerfixture;
using msg::bench::BenchRefusal;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench::JobState;
using msg::bench_event::BenchEvent;
using msg::bench_event::EventKind;
namespace bench_serve = agent::daemon::bench_serve;

PeerFrame bench(auto req) { return PeerFrame{PeerFrame::Bench{BenchReq{std::move(req)}}}; }

// A node (alpha) serving a paired peer (beta) that holds its bench grant.
struct Scene {
  Output out;
  runtime::Runtime rt{4};
  Machine alpha{"alpha"};
  Machine beta{"beta"};
  std::uint16_t port = testsupport::free_port();
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::optional<benchtest::HostFixture> fx;
  testsupport::FakeHost machine;

  explicit Scene(bool with_host = true) {
    pin(alpha, beta);
    pin(beta, alpha);
    EXPECT_TRUE(alpha.node.pins.set_bench(beta.id(), true).ok());
    machine.real_files();
    alpha.shared->clock = clock;
    alpha.shared->limits.bench_call = std::chrono::hours(1);
    alpha.shared->pool = &rt.blocking();
    if (with_host) {
      fx.emplace(bench::config::BenchConfig{}, alpha.id());
      alpha.shared->bench = fx->host;
      alpha.shared->bench_machine = &machine;
    } else {
      alpha.shared->bench_disabled = "no bench.yaml in /etc/x";
    }
    auto in = alpha.listener_inputs(port);
    in.pool = &rt.blocking();
    runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(std::move(in)));
    const std::string bound = "peer channel on 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_TRUE(eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();
  }
  // The host's wake-up lives on the fixture's I/O context: the host must go before it.
  ~Scene() {
    rt.shutdown();
    alpha.shared->bench.reset();
  }

  peer::link::Link connect() {
    auto link =
        rt.block_on(peer::link::dial(beta.node.pins, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                     *beta.identity, alpha.id(), *runtime::std_clock()));
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().alternate());
    if (!link.ok()) return nullptr;
    auto got = rt.block_on(peer::link::introduce(**link, tcp::endpoint(), intro("beta"), {}, *runtime::std_clock()));
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().alternate());
    // Whatever vitals frame the introduction brought is read by the first exchange's reader.
    return std::move(link).value();
  }
  // One request and the next frame that is not `vitals`.
  base::Result<PeerFrame> exchange(peer::link::TlsStream& s, const PeerFrame& frame) {
    auto sent = rt.block_on(peer::wire::write_frame(s, frame));
    if (!sent) return base::fail(std::move(sent).error());
    for (int i = 0; i < 4; ++i) {
      auto got = rt.block_on(peer::wire::read_frame(s));
      if (!got || !std::holds_alternative<PeerFrame::Vitals>(got->v)) return got;
    }
    return base::fail(base::Error("only vitals"));
  }
  BenchRep reply(peer::link::TlsStream& s, const PeerFrame& frame) {
    auto got = exchange(s, frame);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().alternate());
    if (!got.ok()) return BenchRep{};
    auto* rep = std::get_if<PeerFrame::BenchReply>(&got->v);
    EXPECT_NE(rep, nullptr) << *got;
    return rep ? std::move(rep->rep) : BenchRep{};
  }
  BenchRep refused(BenchRefusal::Variant why) const {
    return BenchRep{BenchRep::Refused{alpha.id(), BenchRefusal{std::move(why)}}};
  }
};

// Frames of an attach stream, read by a task of their own until the connection ends.
struct Follower {
  struct State {
    std::mutex mu;
    std::vector<PeerFrame> frames;
    bool ended = false;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  Follower(Scene& scene, peer::link::TlsStream& stream) : stream_(stream) {
    auto reading = [](std::shared_ptr<State> s, peer::link::TlsStream& stream) -> runtime::Task<> {
      for (int i = 0; i < 10000; ++i) {
        auto got = co_await peer::wire::read_frame(stream);
        std::lock_guard lock(s->mu);
        if (!got) break;
        if (!std::holds_alternative<PeerFrame::Vitals>(got->v)) s->frames.push_back(std::move(*got));
      }
      std::lock_guard lock(s->mu);
      s->ended = true;
    };
    runtime::spawn(scene.rt.executor(), "follower", reading(s, stream));
  }
  // A test that stops early must not leave the reader on a stream about to go.
  ~Follower() {
    if (ended()) return;
    boost::asio::post(stream_.get_executor(), [&stream = stream_] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    });
    eventually([&] { return ended(); });
  }
  peer::link::TlsStream& stream_;
  // Frames are move-only: they are looked at under the lock.
  template <class F>
  auto with_frames(F f) const {
    std::lock_guard lock(s->mu);
    return f(s->frames);
  }
  std::size_t count() const {
    return with_frames([](const std::vector<PeerFrame>& fs) { return fs.size(); });
  }
  bool ended() const {
    std::lock_guard lock(s->mu);
    return s->ended;
  }
  std::vector<BenchEvent> events() const {
    return with_frames([](const std::vector<PeerFrame>& fs) {
      std::vector<BenchEvent> out;
      for (const auto& f : fs)
        if (auto* e = std::get_if<PeerFrame::BenchEvent>(&f.v)) out.push_back(e->event);
      return out;
    });
  }
  // The debug form of the frame at `i`.
  std::string shown(std::size_t i) const {
    return with_frames([i](const std::vector<PeerFrame>& fs) {
      return i < fs.size() ? fmt::format("{}", fs[i]) : std::string("(none)");
    });
  }
  std::vector<std::uint64_t> journaled() const {
    std::vector<std::uint64_t> seqs;
    for (const auto& e : events())
      if (!std::holds_alternative<EventKind::Heartbeat>(e.kind.v)) seqs.push_back(e.seq);
    return seqs;
  }
  std::vector<BenchEvent> heartbeats() const {
    std::vector<BenchEvent> out;
    for (const auto& e : events())
      if (std::holds_alternative<EventKind::Heartbeat>(e.kind.v)) out.push_back(e);
    return out;
  }
};

TEST(BenchGrant, EachWayAPeerIsRefused) {
  peertest::Node node, other, stranger;
  testsupport::TempDir broken;
  testsupport::write_file(broken / "peers.json", "{not json");
  peertest::pin(node, other);
  const auto me = node.id.node_id();
  const auto o = other.id.node_id();
  const auto s = stranger.id.node_id();
  using V = std::variant<bench_serve::Granted, BenchRefusal>;
  auto refusal = [](const V& v) {
    return std::get_if<BenchRefusal>(&v) ? std::optional(std::get<BenchRefusal>(v)) : std::nullopt;
  };
  EXPECT_EQ(refusal(bench_serve::grant_of(identity::PinStore::in(broken.path()), o, me)),
            (BenchRefusal{BenchRefusal::NotConfigured{"this agent's pin store could not be read",
                                                      "check the config directory's permissions on the node"}}));
  EXPECT_EQ(refusal(bench_serve::grant_of(node.pins, s, me)),
            (BenchRefusal{BenchRefusal::NotConfigured{
                s.short_form() + " is not paired with this machine",
                "pair first (`corvanectl agent pair` on the node, `corvanectl peer add` here)"}}));
  EXPECT_EQ(refusal(bench_serve::grant_of(node.pins, o, me)),
            (BenchRefusal{
                BenchRefusal::NotGranted{"corvanectl peer grant-bench " + o.short_form() + " ON " + me.short_form()}}));
  ASSERT_TRUE(node.pins.set_bench(o, true).ok());
  EXPECT_TRUE(std::holds_alternative<bench_serve::Granted>(bench_serve::grant_of(node.pins, o, me)));
}

TEST(BenchService, OneShotRequestsAreAnsweredOnOneConnectionUnderTheGrant) {
  Scene s;
  auto link = s.connect();
  ASSERT_TRUE(link);
  // Without the grant even the node's description is refused, and the connection stays open.
  ASSERT_TRUE(s.alpha.node.pins.set_bench(s.beta.id(), false).ok());
  EXPECT_EQ(s.reply(*link, bench(BenchReq::NodeInfo{})),
            s.refused(BenchRefusal::NotGranted{"corvanectl peer grant-bench " + s.beta.id().short_form() + " ON " +
                                               s.alpha.id().short_form()}));
  ASSERT_TRUE(s.alpha.node.pins.set_bench(s.beta.id(), true).ok());

  BenchRep info = s.reply(*link, bench(BenchReq::NodeInfo{}));
  auto* described = std::get_if<BenchRep::NodeInfo>(&info.v);
  ASSERT_NE(described, nullptr) << benchtest::shown(info);
  EXPECT_TRUE(described->info->bench_enabled);
  EXPECT_EQ(described->info->node, s.alpha.id());
  EXPECT_EQ(described->info->name.str(), "alpha");

  BenchRep accepted = s.reply(*link, bench(BenchReq::Submit{benchtest::job_key("k1"),
                                                            benchtest::sha(),
                                                            benchtest::gate(),
                                                            {},
                                                            std::nullopt,
                                                            std::nullopt,
                                                            std::nullopt,
                                                            std::nullopt}));
  const auto job = s.fx->accepted(accepted);
  EXPECT_EQ(accepted, (BenchRep{BenchRep::Accepted{job, false, JobState::Queued, 1}}));
  // The job was recorded as the peer's.
  auto record = s.fx->host->store().load(job);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->sender, s.beta.id());

  BenchRep status = s.reply(*link, bench(BenchReq::Status{job}));
  auto* listed = std::get_if<BenchRep::Status>(&status.v);
  ASSERT_NE(listed, nullptr) << benchtest::shown(status);
  ASSERT_EQ(listed->jobs.size(), 1u);
  EXPECT_EQ(listed->jobs[0].job, job);

  EXPECT_EQ(s.reply(*link, bench(BenchReq::ArtifactList{job})), (BenchRep{BenchRep::Artifacts{job, {}}}));
  EXPECT_EQ(s.reply(*link, bench(BenchReq::ArtifactChunk{job, "r.json", 0, 16})),
            s.refused(BenchRefusal::NoSuchArtifact{"r.json"}));
  EXPECT_EQ(s.reply(*link, bench(BenchReq::Cancel{job})), (BenchRep{BenchRep::Cancelled{job, JobState::Done}}));
  const auto unknown = benchtest::job_id("jb-1-none");
  EXPECT_EQ(s.reply(*link, bench(BenchReq::Cancel{unknown})), s.refused(BenchRefusal::UnknownJob{unknown}));
  // A failure of the host's artifact listing reaches the peer only as an unknown job.
  EXPECT_EQ(s.reply(*link, bench(BenchReq::ArtifactList{unknown})), s.refused(BenchRefusal::UnknownJob{unknown}));
}

TEST(BenchService, ANodeWithoutBenchDescribesItselfAsDisabledAndRefusesTheRest) {
  Scene s(false);
  auto link = s.connect();
  ASSERT_TRUE(link);
  BenchRep info = s.reply(*link, bench(BenchReq::NodeInfo{}));
  auto* described = std::get_if<BenchRep::NodeInfo>(&info.v);
  ASSERT_NE(described, nullptr) << benchtest::shown(info);
  EXPECT_FALSE(described->info->bench_enabled);
  EXPECT_EQ(described->info->disabled_reason, "no bench.yaml in /etc/x");
  EXPECT_EQ(described->info->name.str(), "alpha");
  EXPECT_EQ(s.reply(*link, bench(BenchReq::Status{})),
            s.refused(BenchRefusal::NotConfigured{"no bench.yaml in /etc/x",
                                                  "write <config-dir>/bench.yaml on the node and restart its agent"}));
  // An attach is refused with its own sentence, and the connection ends after it.
  EXPECT_EQ(s.reply(*link, bench(BenchReq::Attach{benchtest::job_id("jb-1-x"), 0})),
            s.refused(BenchRefusal::NotConfigured{"no bench.yaml", "configure bench on the node"}));
  EXPECT_FALSE(s.rt.block_on(peer::wire::read_frame(*link)).ok());
}

TEST(BenchAttach, AFinishedJobIsReplayedUpToItsDoneOrAnsweredWithOneHeartbeat) {
  Scene s;
  const auto job = s.fx->accepted(s.fx->submit("k1"));
  auto journal = s.fx->host->journal(job);
  ASSERT_TRUE(journal.ok());
  ASSERT_TRUE(journal->append(EventKind{EventKind::Progress{"warm", "up"}}, 5).ok());
  s.fx->host->cancel(job);  // journals `done` as event 3 and finishes the record
  const auto unknown = benchtest::job_id("jb-1-none");
  {
    auto link = s.connect();
    ASSERT_TRUE(link);
    EXPECT_EQ(s.reply(*link, bench(BenchReq::Attach{unknown, 1})), s.refused(BenchRefusal::UnknownJob{unknown}));
    EXPECT_FALSE(s.rt.block_on(peer::wire::read_frame(*link)).ok());
  }
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> journaled;
    std::size_t heartbeats;
  };
  for (const Case& c :
       {Case{1, {1, 2, 3}, 0}, Case{0, {1, 2, 3}, 0}, Case{3, {3}, 0}, Case{4, {}, 1}, Case{99, {}, 1}}) {
    auto link = s.connect();
    ASSERT_TRUE(link);
    ASSERT_TRUE(s.rt.block_on(peer::wire::write_frame(*link, bench(BenchReq::Attach{job, c.from}))).ok());
    Follower f(s, *link);
    ASSERT_TRUE(eventually([&] { return f.ended(); })) << c.from;
    EXPECT_EQ(f.journaled(), c.journaled) << c.from;
    auto beats = f.heartbeats();
    ASSERT_EQ(beats.size(), c.heartbeats) << c.from;
    for (const auto& b : beats)
      EXPECT_EQ(b, (BenchEvent{job, 3, 1'700'000'000'000, EventKind{EventKind::Heartbeat{JobState::Done, 3}}}));
  }
}

TEST(BenchAttach, AQuietJobSendsHeartbeatsThenLiveEventsUntilItsDone) {
  Scene s;
  s.fx->wall += std::chrono::milliseconds(1'500);  // a heartbeat keeps whole seconds only
  const auto job = s.fx->accepted(s.fx->submit("k1"));
  auto link = s.connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(s.rt.block_on(peer::wire::write_frame(*link, bench(BenchReq::Attach{job, 0}))).ok());
  Follower f(s, *link);
  ASSERT_TRUE(eventually([&] { return f.count() == 1; }));
  // Ten quiet seconds at a time, until two heartbeats have come.
  for (int i = 0; i < 200 && f.heartbeats().size() < 2; ++i) {
    const auto before = f.heartbeats().size();
    s.clock->advance(std::chrono::seconds(10));
    for (int j = 0; j < 20 && f.heartbeats().size() == before; ++j)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(f.heartbeats().size(), 2u);
  for (const auto& b : f.heartbeats())
    EXPECT_EQ(b, (BenchEvent{job, 1, 1'700'000'001'000, EventKind{EventKind::Heartbeat{JobState::Queued, 1}}}));

  // Appends are sent as they land, without waiting for the clock.
  auto journal = s.fx->host->journal(job);
  ASSERT_TRUE(journal.ok());
  ASSERT_TRUE(journal->append(EventKind{EventKind::Progress{"build", "step 1"}}, 7).ok());
  ASSERT_TRUE(eventually([&] { return f.journaled().size() == 2; }));
  s.fx->host->cancel(job);
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  EXPECT_EQ(f.journaled(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(std::holds_alternative<EventKind::Done>(f.events().back().kind.v));
}

TEST(BenchAttach, AWithdrawnGrantEndsTheStreamAtItsNextPassWithARefusal) {
  Scene s;
  const auto job = s.fx->accepted(s.fx->submit("k1"));
  auto link = s.connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(s.rt.block_on(peer::wire::write_frame(*link, bench(BenchReq::Attach{job, 1}))).ok());
  Follower f(s, *link);
  ASSERT_TRUE(eventually([&] { return f.count() == 1; }));
  ASSERT_TRUE(s.alpha.node.pins.set_bench(s.beta.id(), false).ok());
  auto journal = s.fx->host->journal(job);
  ASSERT_TRUE(journal.ok());
  ASSERT_TRUE(journal->append(EventKind{EventKind::Progress{"build", "step 1"}}, 7).ok());
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  ASSERT_EQ(f.count(), 2u);
  const PeerFrame want{PeerFrame::BenchReply{s.refused(BenchRefusal::NotGranted{
      "corvanectl peer grant-bench " + s.beta.id().short_form() + " ON " + s.alpha.id().short_form()})}};
  EXPECT_EQ(f.shown(1), fmt::format("{}", want));
}

TEST(BenchAttach, AnyFrameFromTheAttachedPeerEndsTheStreamUnanswered) {
  Scene s;
  const auto job = s.fx->accepted(s.fx->submit("k1"));
  auto link = s.connect();
  ASSERT_TRUE(link);
  auto first = s.exchange(*link, bench(BenchReq::Attach{job, 1}));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(std::holds_alternative<PeerFrame::BenchEvent>(first->v)) << *first;
  ASSERT_TRUE(s.rt.block_on(peer::wire::write_frame(*link, bench(BenchReq::Status{}))).ok());
  // No reply: the connection just ends (reading is bounded by the peer's close).
  auto next = s.rt.block_on(peer::wire::read_frame(*link));
  EXPECT_FALSE(next.ok()) << *next;
}

// An event that cannot be written (here: one too large for a frame) ends the stream; the
// events after it are never sent, so the peer never sees a gap it cannot tell from loss.
TEST(BenchAttach, AFailedWriteEndsTheStreamAndNothingFollowsIt) {
  Scene s;
  const auto job = s.fx->accepted(s.fx->submit("k1"));
  auto journal = s.fx->host->journal(job);
  ASSERT_TRUE(journal.ok());
  const std::string huge(1'100'000, 'x');
  ASSERT_TRUE(journal->append(EventKind{EventKind::Log{msg::bench_event::LogStream::Run, {huge}}}, 5).ok());
  ASSERT_TRUE(journal->append(EventKind{EventKind::Progress{"after", "the gap"}}, 6).ok());
  auto link = s.connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(s.rt.block_on(peer::wire::write_frame(*link, bench(BenchReq::Attach{job, 1}))).ok());
  Follower f(s, *link);
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  EXPECT_EQ(f.journaled(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(f.heartbeats().empty());
}

// A peer that stops reading: once a write has waited its limit the stream ends, and what
// reaches the peer afterwards is only what was already on its way, never the rest.
TEST(BenchAttach, AWriteThatTimesOutEndsTheStream) {
  Scene s;
  const auto job = s.fx->accepted(s.fx->submit("k1"));
  auto journal = s.fx->host->journal(job);
  ASSERT_TRUE(journal.ok());
  // Far more than the loopback connection buffers.
  const std::string line(900'000, 'y');
  constexpr std::uint64_t kEvents = 60;
  for (std::uint64_t i = 1; i < kEvents; ++i)
    ASSERT_TRUE(journal->append(EventKind{EventKind::Log{msg::bench_event::LogStream::Run, {line}}}, 5).ok());
  auto link = s.connect();
  ASSERT_TRUE(link);
  ASSERT_TRUE(s.rt.block_on(peer::wire::write_frame(*link, bench(BenchReq::Attach{job, 1}))).ok());
  // While the stream lives it waits on the clock (a blocked write's limit, or the replay's)
  // but between two waits, where it encodes the next 900 kB event, which on a loaded machine
  // with the sanitizers can outlast a few samples. Once it has ended nothing waits on it.
  for (int i = 0, quiet = 0; i < 300 && quiet < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (s.clock->sleepers() == 0) {
      ++quiet;
      continue;
    }
    quiet = 0;
    s.clock->advance(std::chrono::seconds(30));
  }
  Follower f(s, *link);
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  EXPECT_GE(f.journaled().size(), 1u);
  EXPECT_LT(f.journaled().size(), kEvents);
  EXPECT_TRUE(f.heartbeats().empty());
}

}  // namespace
