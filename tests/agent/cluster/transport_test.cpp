// The rank transport over a real TLS link on loopback: the far end answers the introduction,
// records the request and then sends its script frame by frame.

#include <gtest/gtest.h>

#include <mutex>

#include "agent/peer/frame.hpp"
#include "agent/cluster/transport.hpp"
#include "agent/runtime/spawn.hpp"
#include "../peer/peer_support.hpp"

namespace {

using namespace std::chrono_literals;
using cluster::PrepareReply;
using peer::link::tcp;
using peer::wire::PeerFrame;

// The remote end of one exchange: it accepts a single connection, reads one request and plays its
// script. Its coroutine keeps a pointer to this object, so a Far has to stay in place for as long
// as the runtime runs.
struct Far {
  runtime::Runtime rt{2};
  peertest::Node near, far;
  // Port 0 lets the system choose a free port, which at() reads back. The acceptor is built on the
  // runtime's executor, so `rt` has to be declared before it.
  std::optional<tcp::acceptor> listening{std::in_place, rt.executor(),
                                         tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  // Guards `request`, which is written on a runtime thread and read by the test's own thread.
  std::mutex mu;
  std::optional<std::string> request;  // the request's debug form, once read

  // Each side pins the other, as both ends verify their peer in the handshake. The script is fixed
  // here, before any client connects.
  explicit Far(std::vector<PeerFrame> script) {
    peertest::pin(near, far);
    peertest::pin(far, near);
    auto ctx = peer::tls::server_config(far.id, peer::tls::PinnedPeerVerifier::pinned(far.pins, std::nullopt));
    EXPECT_TRUE(ctx.ok());
    // Captures nothing and takes its state as parameters: those are copied into the coroutine's
    // frame, while captures would vanish with the lambda at the end of the constructor.
    auto serve = [](Far* self, peer::tls::Context ctx, std::vector<PeerFrame> script) -> runtime::Task<> {
      auto socket = co_await self->listening->async_accept(runtime::use_awaitable);
      auto accepting = peer::link::accept(std::move(socket), ctx, *runtime::std_clock());
      auto accepted = co_await std::move(accepting);
      if (!accepted) co_return self->note("accept: " + accepted.error().alternate());
      // Named: the answer holds them by reference while it runs.
      const peer::link::SelfIntro intro = peertest::intro_of("far");
      const std::vector<fleet::NodeAddress> none;
      auto answering = peer::link::answer_introduction(*accepted->stream, intro, none, std::nullopt);
      auto answered = co_await std::move(answering);
      if (!answered) co_return self->note("introduction: " + answered.error().alternate());
      // Waits for the request before sending anything from the script, so the answers follow the
      // request as they would from a real node.
      auto reading = peer::wire::read_frame(*accepted->stream);
      auto got = co_await std::move(reading);
      if (!got) co_return self->note("request: " + got.error().alternate());
      {
        // The lock covers the assignment only and is released before the next co_await. The
        // request is stored before the first answer goes out, so a test that has its answer can
        // rely on sent().
        std::lock_guard lock(self->mu);
        self->request = fmt::format("{}", *got);
      }
      for (const auto& f : script) {
        // The outcome of a write is dropped, because the near side may hang up before the script
        // is finished, as it does after too many skipped frames.
        auto writing = peer::wire::write_frame(*accepted->stream, f);
        co_await std::move(writing);
      }
      // Held open until the near side gives up.
      auto waiting = peer::wire::read_frame(*accepted->stream);
      (void)co_await std::move(waiting);
    };
    runtime::spawn(rt.executor(), "far", serve(this, *ctx, std::move(script)));
  }
  // Closing the acceptor first cancels an accept that is still pending, which happens when a test
  // dials some other port. Only then is the runtime stopped.
  ~Far() {
    listening.reset();
    rt.shutdown();
  }
  // Builds the near side with its own pins and identity. Tests that wait for a timeout pass
  // shorter limits; the others keep the defaults.
  peertransport::PeerTransport transport(peertransport::AnswerLimits answers = {}) {
    return peertransport::PeerTransport(near.pins, peertest::intro_of("near"),
                                        std::make_shared<identity::Identity>(near.id), runtime::std_clock(), {},
                                        answers);
  }
  tcp::endpoint at() const { return listening->local_endpoint(); }
  std::string at_text() const { return peer::link::text_of(at()); }
  fleet::NodeId id() const { return far.id.node_id(); }
  // Puts a failure of the far end where the request would be, so a mismatch in sent() tells at
  // which stage it stopped.
  void note(std::string what) {
    std::lock_guard lock(mu);
    request = "(far end gave up at " + what + ")";
  }
  std::string sent() {
    std::lock_guard lock(mu);
    return request.value_or("(nothing)");
  }
};

// The far end records this and does not render it, so the recipe need not exist and no fingerprint
// is filled in.
cluster::RankAssignment assignment() {
  cluster::RankAssignment a{.node = fleet::NodeId::from_bytes({})};
  a.rank = 1;
  a.world_size = 2;
  a.master_addr = "10.0.0.1";
  a.master_port = 29500;
  a.recipe = "demo";
  return a;
}

// Takes functions instead of frames because the elements of an initializer list can only be
// copied, not moved out. Each maker builds its frame as it is appended, in the order given.
std::vector<PeerFrame> frames(std::initializer_list<std::function<PeerFrame()>> makers) {
  std::vector<PeerFrame> out;
  for (const auto& m : makers) out.push_back(m());
  return out;
}
PeerFrame vitals() { return PeerFrame{PeerFrame::Vitals{}}; }

// Puts frames that do not belong to the request ahead of the right one, to show that an answer is
// matched by its epoch or container and that the rest is skipped.
TEST(RankTransport, EachOperationSendsItsRequestAndSkipsVitalsAndAnswersAboutOthers) {
  {
    Far f(frames({vitals, [] { return PeerFrame{PeerFrame::Aborted{"other"}}; },
                  [] { return PeerFrame{PeerFrame::Aborted{"e1"}}; }}));
    auto t = f.transport();
    auto got = f.rt.block_on(t.abort(f.id(), f.at(), "e1"));
    EXPECT_TRUE(got.ok()) << got.error().alternate();
    EXPECT_EQ(f.sent(), "Abort { epoch: \"e1\" }");
  }
  {
    Far f(frames({[] { return PeerFrame{PeerFrame::Committed{"other", "corvane-x-rank0"}}; },
                  [] { return PeerFrame{PeerFrame::Committed{"e1", "corvane-demo-rank1"}}; }}));
    auto t = f.transport();
    auto got = f.rt.block_on(t.commit(f.id(), f.at(), "e1"));
    ASSERT_TRUE(got.ok()) << got.error().alternate();
    // The first frame named another container under another epoch; getting this name shows that it
    // was passed over.
    EXPECT_EQ(*got, "corvane-demo-rank1");
  }
  {
    // The two frames carry opposite values, so the false below can only come from the one about
    // corvane-b.
    Far f(frames({[] { return PeerFrame{PeerFrame::RankLiveness{"corvane-a", true}}; },
                  [] { return PeerFrame{PeerFrame::RankLiveness{"corvane-b", false}}; }}));
    auto t = f.transport();
    auto got = f.rt.block_on(t.is_rank_alive(f.id(), f.at(), "corvane-b"));
    ASSERT_TRUE(got.ok()) << got.error().alternate();
    EXPECT_FALSE(*got);
    EXPECT_EQ(f.sent(), "IsRankAlive { container: \"corvane-b\" }");
  }
  {
    Far f(frames({[] { return PeerFrame{PeerFrame::RankStopped{"corvane-b"}}; }}));
    auto t = f.transport();
    EXPECT_TRUE(f.rt.block_on(t.stop_rank(f.id(), f.at(), "corvane-b")).ok());
    EXPECT_EQ(f.sent(), "StopRank { container: \"corvane-b\" }");
  }
  {
    Far f(frames({[] { return PeerFrame{PeerFrame::RankPreviewed{"docker run x", {"tp"}}}; }}));
    auto t = f.transport();
    auto got = f.rt.block_on(t.preview_rank(f.id(), f.at(), assignment()));
    ASSERT_TRUE(got.ok()) << got.error().alternate();
    EXPECT_EQ(*got, (peertransport::PreviewedRank{"docker run x", {"tp"}}));
    EXPECT_NE(f.sent().find("PreviewRank {"), std::string::npos) << f.sent();
  }
  {
    // A prepared frame that itself says refused passes the remote reason through as it is.
    Far f(frames({[] { return PeerFrame{PeerFrame::Prepared{"e1", PrepareReply{PrepareReply::Refused{"busy"}}}}; }}));
    auto t = f.transport();
    // Unlike the other operations, prepare returns a reply and not a result that can fail, so
    // every failure has to be expressed as a refusal.
    auto got = f.rt.block_on(t.prepare(f.id(), f.at(), "e1", assignment()));
    EXPECT_EQ(got, (PrepareReply{PrepareReply::Refused{"busy"}}));
  }
}

// One and the same refusal frame is read differently by each operation: commit takes its reason as
// the error, prepare turns it into a refused reply, and abort does not expect it at all.
TEST(RankTransport, RefusalsAndUnexpectedFramesEndTheExchangeWithTheOperationsOwnTexts) {
  auto refusal = [] { return PeerFrame{PeerFrame::RankRefused{"no docker here"}}; };
  {
    Far f(frames({refusal}));
    auto t = f.transport();
    auto got = f.rt.block_on(t.commit(f.id(), f.at(), "e1"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(), "no docker here");
  }
  {
    Far f(frames({refusal}));
    auto t = f.transport();
    auto got = f.rt.block_on(t.abort(f.id(), f.at(), "e1"));
    ASSERT_FALSE(got.ok());
    // An abort has no refusal of its own, so the frame is reported as unexpected, in its debug
    // form.
    EXPECT_EQ(got.error().alternate(), "expected an abort acknowledgement, got RankRefused { reason: \"no docker here\" }");
  }
  {
    Far f(frames({refusal}));
    auto t = f.transport();
    // The far end did answer, so the reason stands alone, without the prefix used when a node
    // could not be reached.
    EXPECT_EQ(f.rt.block_on(t.prepare(f.id(), f.at(), "e1", assignment())),
              (PrepareReply{PrepareReply::Refused{"no docker here"}}));
  }
  {
    // An answer of the wrong kind ends the exchange even though it names the right container; only
    // vitals and answers of the expected kind about something else are skipped.
    Far f(frames({[] { return PeerFrame{PeerFrame::RankStopped{"corvane-b"}}; }}));
    auto t = f.transport();
    auto got = f.rt.block_on(t.is_rank_alive(f.id(), f.at(), "corvane-b"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(), "expected a liveness answer, got RankStopped { container: \"corvane-b\" }");
  }
}

TEST(RankTransport, APrepareThatCannotBeAnsweredIsARefusalNamingWhy) {
  {
    // Eight dropped frames, whatever kind, end the wait.
    Far f(frames({vitals, vitals, vitals, vitals, vitals, vitals, vitals,
                  [] { return PeerFrame{PeerFrame::Prepared{"other", PrepareReply{PrepareReply::Prepared{}}}}; },
                  [] { return PeerFrame{PeerFrame::Prepared{"e1", PrepareReply{PrepareReply::Prepared{}}}}; }}));
    auto t = f.transport();
    // Seven vitals and one answer for another epoch make eight skipped frames, so the transport
    // gives up before the ninth, which would have been the right one. The text speaks of vitals
    // although the last was not.
    EXPECT_EQ(f.rt.block_on(t.prepare(f.id(), f.at(), "e1", assignment())),
              (PrepareReply{PrepareReply::Refused{"could not be reached: " + f.at_text() +
                                                  " kept sending vitals instead of answering the prepare"}}));
  }
  {
    // With an empty script the far end takes the request and then stays silent with the link open,
    // so only the time limit can end the wait.
    Far f({});
    peertransport::AnswerLimits quick;
    quick.prepare = 200ms;
    quick.liveness = 200ms;
    auto t = f.transport(quick);
    EXPECT_EQ(f.rt.block_on(t.prepare(f.id(), f.at(), "e1", assignment())),
              (PrepareReply{PrepareReply::Refused{"could not be reached: " + f.at_text() +
                                                  " did not answer the prepare in time"}}));
  }
  {
    Far f({});
    peertransport::AnswerLimits quick;
    // Only the liveness limit is shortened here, so the quick failure shows that each operation
    // waits by its own limit. The error has no prefix, as that belongs to prepare.
    quick.liveness = 200ms;
    auto t = f.transport(quick);
    auto got = f.rt.block_on(t.is_rank_alive(f.id(), f.at(), "corvane-b"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(), f.at_text() + " did not answer the liveness in time");
  }
  {
    // Nobody listens: the dial's own failure, behind the prepare's prefix.
    Far f({});
    tcp::endpoint closed;
    {
      // Borrows a free port from the system and closes it again at the end of the block, which
      // leaves an address where nothing is listening.
      tcp::acceptor gone(f.rt.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      closed = gone.local_endpoint();
    }
    auto t = f.transport();
    auto got = f.rt.block_on(t.prepare(f.id(), closed, "e1", assignment()));
    // Stops the test here if the reply is not a refusal, since the std::get below would throw on
    // another variant.
    ASSERT_TRUE(std::holds_alternative<PrepareReply::Refused>(got.v));
    // A result of 0 from rfind with start 0 means the text begins with the prefix. The remainder
    // is the dial's own error, whose wording depends on the system.
    EXPECT_EQ(std::get<PrepareReply::Refused>(got.v).reason.rfind("could not be reached: ", 0), 0u)
        << std::get<PrepareReply::Refused>(got.v).reason;
  }
}

}  // namespace
