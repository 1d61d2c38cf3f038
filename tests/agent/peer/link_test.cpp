// Dialling and introduction over real TLS on loopback: pinned both ways, refused by either
// side's pins, each of the dialling side's deadlines (short ones injected), the hello rules
// on both sides, reachability, and the vouched digest.

#include "agent/peer/link.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/peer/frame.hpp"
#include "agent/fleet/reach.hpp"
#include "core/io/fs.hpp"
#include "peer_support.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using peer::link::Deadlines;
using peer::link::PeerIntro;
using peer::link::tcp;
using peer::wire::PeerFrame;
using peertest::Node;
using peertest::TestListener;
using runtime::Task;

// Dials a listening end on loopback, exchanges hellos and compares the result, mostly as error
// text. dial_and_introduce runs both steps with one machine's pins, and chain_of flattens what
// came back. The answering end is a TestListener, a socket that stays silent, or a scripted
// coroutine run on a second thread while the main one dials. Such a thread is joined before the
// acceptor and locals it borrows go away. The last two tests use no connection: they sort errors
// into reached or never reached, and build the digest of pinned nodes.
tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// In order: connect, handshake, hello. Each is short enough to run out quickly against an end that
// stays silent.
const Deadlines kShort{300ms, 300ms, 300ms};

// Dials and introduces; the link is dropped before the task ends.
Task<base::Result<PeerIntro>> dial_and_introduce(const Node* self, tcp::endpoint to, fleet::NodeId expected,
                                                 Deadlines limits) {
  // Self is borrowed by pointer and must outlive the task; callers ensure that by blocking on it.
  // A dial error is passed on unchanged, so its text still tells which step failed.
  auto link = co_await peer::link::dial(self->pins, to, self->id, expected, *runtime::std_clock(), limits);
  if (!link) co_return base::fail(std::move(link).error());
  co_return co_await peer::link::introduce(**link, to, peertest::intro_of("dialler"), {}, *runtime::std_clock(),
                                           limits);
}

// alternate() gives the whole chain from the outermost context inwards, joined by colons, while
// message(), used where the inner cause is not compared, gives the outermost part alone.
std::string chain_of(const base::Result<PeerIntro>& r) { return r ? "introduced" : r.error().alternate(); }

TEST(PeerLink, PinnedMachinesDialAndIntroduceBothWays) {
  runtime::Runtime rt(2);
  Node a, b;
  // The first argument is the machine that trusts, the second the one trusted. Both directions are
  // needed, since each side checks the other's key against its own pins.
  peertest::pin(a, b);
  peertest::pin(b, a);
  fleet::node::NodeVitals vitals;
  vitals.agent_uptime_s = 42;
  TestListener::Options options;
  options.vitals = vitals;
  options.addresses = {fleet::NodeAddress{"eth0", "10.0.0.2", 24, fleet::LinkClass::Ethernet, std::nullopt, false}};
  TestListener listener(rt, b, options);

  // The lambda captures nothing: parameters are copied into the coroutine's frame, while captures
  // would live in the lambda object. It does not use dial_and_introduce because the link has to
  // stay open for one more frame.
  auto pass = [](const Node* a, tcp::endpoint to, fleet::NodeId expected) -> Task<base::Result<PeerFrame>> {
    auto link = co_await peer::link::dial(a->pins, to, a->id, expected, *runtime::std_clock());
    if (!link) co_return base::fail(std::move(link).error());
    auto intro = co_await peer::link::introduce(**link, to, peertest::intro_of("alpha"), {}, *runtime::std_clock());
    if (!intro) co_return base::fail(std::move(intro).error());
    EXPECT_EQ(intro->name, "listener");
    EXPECT_EQ(intro->accelerator, "GB10");
    EXPECT_EQ(intro->version_max, std::optional<std::uint32_t>(3));
    EXPECT_EQ(intro->addresses.size(), 1u);
    EXPECT_TRUE(intro->can_launch);
    // The listener sends its vitals right after its hello, unasked, so this read needs no request
    // before it.
    co_return co_await peer::wire::read_frame(**link);
  };
  auto after = rt.block_on(pass(&a, listener.endpoint(), b.id.node_id()));
  ASSERT_TRUE(after) << after.error().alternate();
  EXPECT_EQ(*after, (PeerFrame{PeerFrame::Vitals{vitals}}));
  // The listener names the dialler by the id proved in the handshake, not by the name "alpha"
  // given in the hello.
  EXPECT_EQ(listener.outcomes(1), std::vector<std::string>{"introduced " + a.hex()});
}

TEST(PeerLink, EachSidesPinsRefuseAMachineTheyDoNotHold) {
  runtime::Runtime rt(2);
  Node a, b, c;
  peertest::pin(b, a);  // b trusts a, a does not trust b
  TestListener listener(rt, b);
  // The empty braces mean default deadlines, so the refusal comes from the pins and not from a
  // short limit. It is a that ends this handshake, although b would have accepted it.
  auto r = rt.block_on(dial_and_introduce(&a, listener.endpoint(), b.id.node_id(), {}));
  EXPECT_EQ(chain_of(r), "TLS handshake: peer " + b.hex() + " is not paired");

  // Expecting c while b answers: refused by name even once a pins b.
  peertest::pin(a, b);
  // a does not pin c either, but the error reported is the mismatch between the machine that
  // answered and the one asked for.
  r = rt.block_on(dial_and_introduce(&a, listener.endpoint(), c.id.node_id(), {}));
  EXPECT_EQ(chain_of(r), "TLS handshake: connected to " + b.hex() + ", expected " + c.hex());

  // c is pinned by nobody: b's verifier refuses it, and c learns on its first read.
  peertest::pin(c, b);
  r = rt.block_on(dial_and_introduce(&c, listener.endpoint(), b.id.node_id(), {}));
  ASSERT_FALSE(r);
  // In TLS 1.3 the dialler finishes its handshake before the listener has judged its certificate.
  // The dial therefore succeeds, and the refusal shows up as a failed read during the
  // introduction.
  EXPECT_EQ(r.error().message(), "reading a peer frame length") << chain_of(r);
  auto outcomes = listener.outcomes(3);
  ASSERT_EQ(outcomes.size(), 3u);
  // Counted over the whole list, so the check does not rest on the order in which the three
  // connections ended.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "TLS handshake: peer " + c.hex() + " is not paired"), 1)
      << fmt::format("{}", fmt::join(outcomes, " | "));
}

TEST(PeerLink, TheDiallingSidesDeadlinesEachEndTheirStep) {
  runtime::Runtime rt(2);
  Node a, b;
  peertest::pin(a, b);
  peertest::pin(b, a);

  // Nothing listens: refused at once, and that counts as never reached.
  auto port = testsupport::free_port();
  auto r = rt.block_on(dial_and_introduce(&a, loopback(port), b.id.node_id(), kShort));
  ASSERT_FALSE(r);
  // Only the outer message is compared; the system's own error sits beneath it, and never_reached
  // has to find it there.
  EXPECT_EQ(r.error().message(), fmt::format("connecting to 127.0.0.1:{}", port));
  EXPECT_TRUE(peer::reach::never_reached(r.error())) << chain_of(r);

  // A listener that never accepts and has no room left: the connect limit, and nothing
  // answered there either.
  peertest::FullBacklog full;
  // With the queue full the connect gets no answer at all, unlike the refusal above, so only the
  // 300ms limit ends it.
  r = rt.block_on(dial_and_introduce(&a, loopback(full.port()), b.id.node_id(), kShort));
  EXPECT_EQ(chain_of(r), fmt::format("127.0.0.1:{} did not answer within 300ms", full.port()));
  EXPECT_TRUE(peer::reach::never_reached(r.error()));
  // Nothing is dialled here: the call only builds the error, and without a limit given it words
  // the default of 5s.
  EXPECT_EQ(peer::link::did_not_answer(loopback(9)).message(), "127.0.0.1:9 did not answer within 5s");

  // A listener that accepts and says nothing: the handshake limit.
  testsupport::Listener silent;
  // TCP connects here, so the connect limit is met and the wait falls in the handshake, which has
  // an error text of its own.
  r = rt.block_on(dial_and_introduce(&a, loopback(silent.port()), b.id.node_id(), kShort));
  EXPECT_EQ(chain_of(r), fmt::format("TLS handshake with 127.0.0.1:{} timed out", silent.port()));

  // A peer that completes the handshake, reads our hello and never answers: the hello limit.
  auto ctx = peer::tls::server_config(b.id, peer::tls::PinnedPeerVerifier::pinned(b.pins, std::nullopt));
  ASSERT_TRUE(ctx);
  // Port 0 lets the system choose, and local_endpoint() tells which it chose. The acceptor listens
  // from construction, so the dialler may connect before the server thread reaches its accept.
  tcp::acceptor acceptor(rt.executor(), loopback(0));
  auto hold = [](tcp::acceptor* acc, peer::tls::Context c) -> Task<std::string> {
    auto socket = co_await acc->async_accept(runtime::use_awaitable);
    auto accepted = co_await peer::link::accept(std::move(socket), c, *runtime::std_clock());
    if (!accepted) co_return accepted.error().alternate();
    // Reads the caller's hello and answers nothing.
    auto hello = co_await peer::wire::read_frame(*accepted->stream);
    // Longer than the dialler's 300ms hello limit, so the link is still open when that runs out.
    // Closing sooner would give the dialler an end of stream instead of a timeout.
    co_await runtime::std_clock()->sleep_for(1s);
    co_return hello ? "held" : hello.error().alternate();
  };
  std::string held;
  // block_on holds its thread until the task ends, so the answering side needs a thread of its own
  // while this one dials.
  std::thread server([&] { held = rt.block_on(hold(&acceptor, *ctx)); });
  r = rt.block_on(dial_and_introduce(&a, acceptor.local_endpoint(), b.id.node_id(), kShort));
  // Joined before held is read, since the server thread writes it.
  server.join();
  // Shows that the handshake finished and the hello was read, so the timeout below belongs to the
  // hello step and no earlier one.
  EXPECT_EQ(held, "held");
  EXPECT_EQ(chain_of(r), fmt::format("127.0.0.1:{} did not introduce itself", acceptor.local_endpoint().port()));
}

// A raw TLS peer that, after the handshake, reads the caller's first frame if `read_first`
// and then sends `reply`; returns what it read.
Task<std::string> scripted_peer(tcp::acceptor* acc, peer::tls::Context ctx, bool read_first, PeerFrame reply) {
  // The acceptor is borrowed and must outlive the task, while the context and the reply are held
  // by value in the coroutine's frame.
  auto socket = co_await acc->async_accept(runtime::use_awaitable);
  auto accepted = co_await peer::link::accept(std::move(socket), ctx, *runtime::std_clock());
  if (!accepted) co_return accepted.error().alternate();
  std::string seen = "nothing";
  if (read_first) {
    auto got = co_await peer::wire::read_frame(*accepted->stream);
    // What was read, or why reading failed, becomes text; a failed read does not stop the reply
    // from being sent.
    seen = got ? fmt::format("{}", *got) : got.error().alternate();
  }
  (void)co_await peer::wire::write_frame(*accepted->stream, reply);
  // Keeps the stream open a little so that the caller can read the reply before the connection
  // closes.
  co_await runtime::std_clock()->sleep_for(200ms);
  co_return seen;
}

TEST(PeerLink, HelloRulesOnBothSides) {
  runtime::Runtime rt(3);
  Node a, b;
  peertest::pin(a, b);
  peertest::pin(b, a);
  auto ctx = peer::tls::server_config(b.id, peer::tls::PinnedPeerVerifier::pinned(b.pins, std::nullopt));
  ASSERT_TRUE(ctx);

  // Each call has its own acceptor and so its own port, which is returned because the dialler's
  // error text names it. The thread uses the reply and the acceptor by reference, so the join must
  // come before the return.
  auto dialled_against = [&](PeerFrame reply) {
    tcp::acceptor acceptor(rt.executor(), loopback(0));
    std::thread server([&] { (void)rt.block_on(scripted_peer(&acceptor, *ctx, true, std::move(reply))); });
    auto r = rt.block_on(dial_and_introduce(&a, acceptor.local_endpoint(), b.id.node_id(), {}));
    server.join();
    return std::pair(chain_of(r), acceptor.local_endpoint().port());
  };
  auto [vitals_first, port1] = dialled_against(PeerFrame{PeerFrame::Vitals{}});
  // The doubled brace is fmt's escape for a single one. Only the start is compared, up to where
  // the vitals' own fields begin.
  EXPECT_EQ(vitals_first.rfind(fmt::format("expected a hello from 127.0.0.1:{}, got Vitals {{ vitals: ", port1), 0), 0u)
      << vitals_first;

  // The version decides even though version_max is 9: offering higher levels does not make up for
  // another protocol version. The same hello is used below against the listener, which says "the
  // caller" where the dialler uses the name from the hello.
  PeerFrame::Hello v2{2, "beta", false, "", "", {}, 9, std::nullopt};
  EXPECT_EQ(dialled_against(PeerFrame{v2}).first, "this node speaks peer protocol 1, beta speaks 2");

  // A hello without version_max is level 1.
  PeerFrame::Hello old{1, "old", false, "", "", {}, std::nullopt, std::nullopt};
  {
    // Done by hand and not through dialled_against, which reduces the result to text: the checks
    // below need the introduction itself.
    tcp::acceptor acceptor(rt.executor(), loopback(0));
    std::thread server([&] { (void)rt.block_on(scripted_peer(&acceptor, *ctx, true, PeerFrame{old})); });
    auto go = [](const Node* a, tcp::endpoint to, fleet::NodeId expected) -> Task<base::Result<PeerIntro>> {
      auto link = co_await peer::link::dial(a->pins, to, a->id, expected, *runtime::std_clock());
      if (!link) co_return base::fail(std::move(link).error());
      co_return co_await peer::link::introduce(**link, to, peertest::intro_of("a"), {}, *runtime::std_clock());
    };
    auto r = rt.block_on(go(&a, acceptor.local_endpoint(), b.id.node_id()));
    server.join();
    ASSERT_TRUE(r) << r.error().alternate();
    // The absent field stays absent in the introduction; it is level() that turns it into 1.
    EXPECT_EQ(r->version_max, std::nullopt);
    EXPECT_EQ(r->level(), 1u);
  }

  // The answering side: a first frame other than hello, and a hello of version 2, get no reply.
  auto answered = [&](PeerFrame opening) {
    // A new listener for each call, so outcome 0 is this connection's.
    TestListener listener(rt, b);
    // Dials but skips introduce, which would send a proper hello first; this way any frame can be
    // the opening one.
    auto send = [](const Node* a, tcp::endpoint to, fleet::NodeId expected, PeerFrame f) -> Task<std::string> {
      auto link = co_await peer::link::dial(a->pins, to, a->id, expected, *runtime::std_clock());
      if (!link) co_return link.error().alternate();
      (void)co_await peer::wire::write_frame(**link, f);
      auto reply = co_await peer::wire::read_frame(**link);
      // An end of stream while reading the length means the listener closed without sending a
      // single byte of a frame.
      co_return reply ? "got a reply" : reply.error().alternate();
    };
    auto seen = rt.block_on(send(&a, listener.endpoint(), b.id.node_id(), std::move(opening)));
    return std::pair(seen, listener.outcomes(1).at(0));
  };
  auto [seen1, said1] = answered(PeerFrame{PeerFrame::Commit{"e"}});
  EXPECT_EQ(seen1, "reading a peer frame length: early eof");
  EXPECT_EQ(said1, "a peer must introduce itself first, got Commit { epoch: \"e\" }");
  auto [seen2, said2] = answered(PeerFrame{v2});
  EXPECT_EQ(seen2, "reading a peer frame length: early eof");
  EXPECT_EQ(said2, "this node speaks peer protocol 1, the caller speaks 2");
}

TEST(Reach, OnlyIoErrorsOfNothingAnsweringCountAsNeverReached) {
  // Wrapped in two contexts, so the check has to look through them to the system error at the
  // bottom.
  auto io = [](int err) { return io::fs::os_error(err).context("connecting to 10.0.0.9:34334").context("dialling"); };
  for (int err : {ENOENT, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, EADDRNOTAVAIL, ETIMEDOUT}) {
    EXPECT_TRUE(peer::reach::never_reached(io(err))) << err;
  }
  // A reset needs a connection to have existed, so something was reached.
  EXPECT_FALSE(peer::reach::never_reached(io(ECONNRESET)));
  // This error carries no system error code, and its wording alone must not make it count.
  EXPECT_FALSE(peer::reach::never_reached(base::Error("TLS handshake with 10.0.0.9:34334 timed out")));
  // was_never_reached looks for this marker beneath any context and ignores error codes: the bare
  // ECONNREFUSED below would satisfy never_reached, yet it is not marked.
  auto marked = peer::reach::never_reached_error().context("10.0.0.9:34334: connecting; 10.0.0.8:34334: refused");
  EXPECT_TRUE(peer::reach::was_never_reached(marked));
  EXPECT_FALSE(peer::reach::was_never_reached(io(ECONNREFUSED)));
}

TEST(FleetDigest, ListsTheFirst64PinsWithTheirReportsOrAsUnreachable) {
  Node self;
  // A store without pins gives an empty digest, not an error.
  EXPECT_EQ(peer::link::fleet_digest(self.pins, {}, runtime::Clock::time_point{}).value().size(), 0u);
  std::vector<fleet::NodeId> ids;
  for (int i = 0; i < 70; ++i) {
    // Pinned in descending order, from 69 (hex 45) down to 0, so a digest in ascending order
    // cannot simply be the order of pinning. The name carries the same number, which makes pin0
    // the smallest id.
    auto id = fleet::NodeId::parse(fmt::format("{:02x}", 69 - i) + std::string(62, '0')).value();
    ids.push_back(id);
    peertest::pin(self, id, std::string(64, 'a'), fmt::format("pin{}", 69 - i));
  }
  std::sort(ids.begin(), ids.end());
  const auto t0 = runtime::Clock::time_point{} + 1h;
  peer::link::Reports reports;
  fleet::node::NodeVitals vitals;
  // Leading spaces and a control byte in the name show that a reported name goes through
  // DisplayName, as checked below. The report also has vitals, which the next one lacks.
  reports[ids[1]] = peer::link::Report{"  bad\x01name", true, "GB10", "Linux", {}, fleet::LinkClass::Roce, vitals, t0};
  reports[ids[2]] = peer::link::Report{"quiet", false, "", "Linux", {}, fleet::LinkClass::Ethernet, std::nullopt, t0};
  // 90.5 seconds after the reports were made; the age is cut to whole seconds, giving 90.
  auto digest = peer::link::fleet_digest(self.pins, reports, t0 + 90500ms);
  ASSERT_TRUE(digest) << digest.error().alternate();
  // Of the 70 pins, the six with the highest ids, pin64 to pin69, are left out.
  ASSERT_EQ(digest->size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ((*digest)[i].node, ids[i]);
  // No report was given for this id, so the name comes from the pin and the rest says unreachable
  // and unverified.
  const auto& none = (*digest)[0];
  EXPECT_EQ(none.name.str(), "pin0");
  EXPECT_FALSE(none.reachable);
  EXPECT_EQ(none.link, fleet::LinkClass::Unverified);
  EXPECT_FALSE(none.can_launch);
  EXPECT_EQ(none.vitals, std::nullopt);
  const auto& reported = (*digest)[1];
  EXPECT_EQ(reported.name.str(), fleet::DisplayName("  bad\x01name").str());
  EXPECT_TRUE(reported.reachable);
  EXPECT_EQ(reported.link, fleet::LinkClass::Roce);
  EXPECT_EQ(reported.vitals_age_s, std::optional<std::uint64_t>(90));
  // A report without vitals has no age to give, yet the node still counts as reachable.
  EXPECT_EQ((*digest)[2].vitals_age_s, std::nullopt);
  EXPECT_TRUE((*digest)[2].reachable);

  // A pins file that does not parse is an error, even with reports at hand, and is not taken for
  // an empty list.
  testsupport::write_file(self.pins.path, "[");
  EXPECT_FALSE(peer::link::fleet_digest(self.pins, reports, t0));
}

}  // namespace
