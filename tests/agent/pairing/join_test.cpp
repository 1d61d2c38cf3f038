// The join service against the real outward joining client, over real TLS on loopback: the
// harness accepts as the agent's peer listener does (a `while_joining` verifier over the
// window) and hands every connection to `serve_join`.

#include "agent/pairing/join.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "../peer/peer_support.hpp"
#include "agent/pairing/binding.hpp"
#include "agent/pairing/client.hpp"
#include "agent/pairing/explain.hpp"
#include "agent/pairing/stream.hpp"
#include "agent/fleet/reach.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "core/io/process.hpp"
#include "support/said.hpp"

namespace {

namespace asio = boost::asio;
using peer::link::tcp;
using peer::pair::PairingOutcome;
using peer::pair::PeerFrame;
using runtime::Task;

using testsupport::Said;

PeerFrame::Hello hello_named(std::string name) {
  PeerFrame::Hello h;
  h.version = 1;
  h.name = std::move(name);
  h.can_launch = true;
  h.os = "Linux";
  h.version_max = 3;
  return h;
}

// The agent's side: accepts on loopback and serves every connection with `serve_join`.
struct Agent {
  peertest::Node node;
  std::shared_ptr<const identity::Identity> id = std::make_shared<const identity::Identity>(node.id);
  std::shared_ptr<joining::JoinWindow> window = std::make_shared<joining::JoinWindow>(runtime::std_clock());
  runtime::Runtime& rt;
  asio::strand<runtime::Executor> strand{asio::make_strand(rt.executor())};
  tcp::acceptor acceptor;
  peer::tls::Context ctx;
  std::mutex mu;
  std::condition_variable cv;
  int served = 0;
  bool loop_done = false;
  runtime::Clock::duration limit = agent::daemon::join::kJoinLimit;
  runtime::BlockingPool* pool = &rt.blocking();  // where the pin is written, as the running agent has it

  explicit Agent(runtime::Runtime& r, const char* address = "127.0.0.1")
      : rt(r), acceptor(strand, tcp::endpoint(asio::ip::make_address(address), 0)) {
    auto open = std::make_shared<const std::function<bool()>>([w = window] { return w->is_open(); });
    ctx = peer::tls::server_config(node.id, peer::tls::PinnedPeerVerifier::while_joining(node.pins, open)).value();
    asio::co_spawn(strand, accept_loop(this), asio::detached);
  }
  ~Agent() {
    asio::post(strand, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return loop_done; });
  }

  static Task<> serve(Agent* a, tcp::socket socket) {
    auto accepted = co_await peer::link::accept(std::move(socket), a->ctx, *runtime::std_clock());
    if (accepted) {
      agent::daemon::join::JoinOptions options;
      options.hello = hello_named("the-agent");
      options.limit = a->limit;
      options.pool = a->pool;
      auto joined = agent::daemon::join::serve_join(*accepted->stream, a->id, a->node.pins, a->window, options);
      co_await std::move(joined);
    }
    std::lock_guard lock(a->mu);
    ++a->served;
    a->cv.notify_all();
  }
  static Task<> accept_loop(Agent* a) {
    for (;;) {
      auto [ec, socket] = co_await a->acceptor.async_accept(a->rt.executor(), asio::as_tuple(runtime::use_awaitable));
      if (ec) break;
      runtime::spawn(a->rt.executor(), "join connection", serve(a, std::move(socket)));
    }
    std::lock_guard lock(a->mu);
    a->loop_done = true;
    a->cv.notify_all();
  }
  bool wait_served(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return served >= n; });
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  template <class J>
  std::optional<identity::Pin> pin_of(const J& joiner) {
    auto pins = node.pins.load().value();
    auto it = pins.find(joiner.node.id.node_id());
    if (it == pins.end()) return std::nullopt;
    return it->second;
  }
};

struct Joiner {
  peertest::Node node;
  std::shared_ptr<const identity::Identity> id = std::make_shared<const identity::Identity>(node.id);
};

base::Result<PairingOutcome> join(runtime::Runtime& rt, Agent& agent, Joiner& joiner, const std::string& code,
                                  std::string name = "joiner") {
  auto clock = runtime::std_clock();
  return rt.block_on(peer::join::pair_with(joiner.node.pins, agent.endpoint(), joiner.id, code, *clock,
                                           hello_named(std::move(name))));
}

// Frames over the stream, running `hook` once just before this side's acceptance goes out:
// by then the agent's ceremony is one frame from done.
struct HookedChannel {
  peer::pair::StreamChannel<peer::link::TlsStream> inner;
  std::function<Task<>()> hook;
  Task<base::Status> write(const PeerFrame& f) {
    if (hook && std::holds_alternative<PeerFrame::PairAccepted>(f.v)) {
      auto h = std::exchange(hook, nullptr);
      co_await h();
    }
    co_return co_await inner.write(f);
  }
  Task<base::Result<PeerFrame>> read() { return inner.read(); }
};

// The joining client's steps by hand, so that something can happen between the agent's
// last read and its consumption of the window.
Task<base::Result<PairingOutcome>> join_with_hook(Agent* agent, Joiner* joiner, std::string code,
                                                  std::function<Task<>()> hook) {
  auto ctx = peer::tls::client_config(joiner->node.id, peer::tls::PinnedPeerVerifier::pairing(joiner->node.pins));
  auto stream = std::make_unique<peer::link::TlsStream>(co_await asio::this_coro::executor, **ctx);
  auto [ec] = co_await stream->next_layer().async_connect(agent->endpoint(), asio::as_tuple(runtime::use_awaitable));
  if (ec) co_return base::fail(base::Error("connect"));
  auto [hs] = co_await stream->async_handshake(peer::link::TlsStream::client, asio::as_tuple(runtime::use_awaitable));
  if (hs) co_return base::fail(base::Error("handshake"));
  auto binding = pairing::binding_from_client(*stream);
  if (!binding) co_return base::fail(std::move(binding).error());
  auto ceremony = peer::pair::Ceremony::begin(joiner->node.id, agent->node.id.node_id(), std::move(*binding), code,
                                              peer::pair::Role::Initiator, hello_named("late"));
  HookedChannel channel{{*stream}, std::move(hook)};
  auto driven = peer::pair::drive(channel, std::move(ceremony).value());
  co_return co_await std::move(driven);
}

std::string refusing(const peertest::Node& n) {
  return "refusing " + n.id.node_id().short_form() +
         ": that invitation was already used by another machine. Mint a fresh one to add this node.\n";
}

TEST(ServeJoin, RightCodeIsPinnedWithTheMintedGrantAndTheSameWords) {
  Said said;
  runtime::Runtime rt(2);
  for (bool grant : {true, false}) {
    Agent agent(rt);
    Joiner joiner;
    const std::string code = agent.window->mint(grant);
    // A name chosen to move a terminal's cursor and flip its text.
    auto got = join(rt, agent, joiner, code, "box\x1b[2J\u202Eevil");
    ASSERT_TRUE(got.ok()) << got.error().alternate();
    ASSERT_TRUE(agent.wait_served(1));
    EXPECT_EQ(got->node, agent.node.id.node_id());
    EXPECT_EQ(got->name, "the-agent");

    auto pin = agent.pin_of(joiner);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->controller, grant);
    EXPECT_FALSE(pin->bench);
    EXPECT_EQ(pin->public_key, joiner.node.id.public_key_hex());
    EXPECT_FALSE(pin->last_address);
    EXPECT_EQ(pin->name.str(), fleet::DisplayName("box\x1b[2J\u202Eevil").str());
    const std::string line = "paired with box[2Jevil (" + joiner.node.id.node_id().short_form() +
                             ") \u2014 verification words: " + got->words + "\n";
    EXPECT_NE(said.get().find(line), std::string::npos) << said.get();
    // The first completed join closes the window for good.
    EXPECT_FALSE(agent.window->is_open());
  }
  EXPECT_EQ(said.get().find('\x1b'), std::string::npos);
  EXPECT_EQ(said.get().find("\u202E"), std::string::npos);
}

TEST(ServeJoin, AWrongCodeIsRefusedAndCostsOneAttempt) {
  Said said;
  runtime::Runtime rt(2);
  Agent agent(rt);
  Joiner wrong, right;
  const std::string code = agent.window->mint(true);
  const std::string other = code == "00000000" ? "11111111" : "00000000";

  auto failed = join(rt, agent, wrong, other);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().alternate(), "key confirmation failed: wrong code, or something is relaying this connection");
  ASSERT_TRUE(agent.wait_served(1));
  EXPECT_FALSE(agent.pin_of(wrong));
  EXPECT_EQ(said.get(), "");

  auto got = join(rt, agent, right, code);
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  ASSERT_TRUE(agent.wait_served(2));
  EXPECT_TRUE(agent.pin_of(right));
  EXPECT_FALSE(agent.pin_of(wrong));
}

TEST(ServeJoin, AClosedWindowTurnsTheJoinerAwayInPlainWords) {
  runtime::Runtime rt(2);
  Agent agent(rt);
  Joiner joiner;
  auto got = join(rt, agent, joiner, "12345678");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), peer::join::kNotAccepting);
  EXPECT_FALSE(agent.pin_of(joiner));
}

// A join that finishes after its invitation was replaced must not take the new one: neither
// its grant nor the window that another machine is about to use.
TEST(ServeJoin, AJoinFinishingAfterANewerMintIsRefused) {
  Said said;
  runtime::Runtime rt(2);
  Agent agent(rt);
  Joiner late, next;
  const std::string first = agent.window->mint(true);
  std::string second;
  auto hook = [&]() -> Task<> {
    second = agent.window->mint(false);
    co_return;
  };
  auto got = rt.block_on(join_with_hook(&agent, &late, first, hook));
  ASSERT_TRUE(got.ok()) << got.error().alternate();  // it believes itself paired
  ASSERT_TRUE(agent.wait_served(1));
  EXPECT_EQ(said.get(), refusing(late.node));
  EXPECT_FALSE(agent.pin_of(late));
  EXPECT_TRUE(agent.window->is_open());

  auto joined = join(rt, agent, next, second);
  ASSERT_TRUE(joined.ok()) << joined.error().alternate();
  ASSERT_TRUE(agent.wait_served(2));
  auto pin = agent.pin_of(next);
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->controller);  // the newer mint's grant
}

TEST(ServeJoin, OfTwoJoinsWithOneCodeOnlyTheFirstToFinishIsPinned) {
  Said said;
  runtime::Runtime rt(2);
  Agent agent(rt);
  Joiner slow, fast;
  const std::string code = agent.window->mint(false);
  base::Result<PairingOutcome> fast_got = base::fail(base::Error("not run"));
  auto hook = [&]() -> Task<> {
    auto clock = runtime::std_clock();
    auto other = peer::join::pair_with(fast.node.pins, agent.endpoint(), fast.id, code, *clock, hello_named("fast"));
    fast_got = co_await std::move(other);
    // The agent pins a moment after its last frame went out; only then may the slow one finish.
    for (int i = 0; i < 2000 && !agent.pin_of(fast); ++i) co_await clock->sleep_for(std::chrono::milliseconds(5));
  };
  auto got = rt.block_on(join_with_hook(&agent, &slow, code, hook));
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  ASSERT_TRUE(fast_got.ok()) << fast_got.error().alternate();
  ASSERT_TRUE(agent.wait_served(2));
  EXPECT_TRUE(agent.pin_of(fast));
  EXPECT_FALSE(agent.pin_of(slow));
  EXPECT_NE(said.get().find(refusing(slow.node)), std::string::npos) << said.get();
}

TEST(ServeJoin, ARevokedInvitationIsRefused) {
  Said said;
  runtime::Runtime rt(2);
  Agent agent(rt);
  Joiner joiner;
  const std::string code = agent.window->mint(true);
  auto hook = [&]() -> Task<> {
    agent.window->revoke();
    co_return;
  };
  auto got = rt.block_on(join_with_hook(&agent, &joiner, code, hook));
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  ASSERT_TRUE(agent.wait_served(1));
  EXPECT_EQ(said.get(), refusing(joiner.node));
  EXPECT_FALSE(agent.pin_of(joiner));
}

// A joiner that completes the handshake and then says nothing is given up on: its attempt
// stays counted, nothing is pinned or logged, and the connection is closed.
TEST(ServeJoin, ASilentJoinerIsAbandonedAtTheLimit) {
  Said said;
  runtime::Runtime rt(2);
  Agent agent(rt);
  agent.limit = std::chrono::milliseconds(200);
  Joiner joiner;
  const std::string code = agent.window->mint(true);
  auto silent = [](Agent* a, Joiner* j) -> Task<bool> {
    auto ctx = peer::tls::client_config(j->node.id, peer::tls::PinnedPeerVerifier::pairing(j->node.pins));
    peer::link::TlsStream stream(co_await asio::this_coro::executor, **ctx);
    co_await stream.next_layer().async_connect(a->endpoint(), runtime::use_awaitable);
    co_await stream.async_handshake(peer::link::TlsStream::client, runtime::use_awaitable);
    // The agent reads first in every stage; it closes the connection at its limit.
    auto got = co_await peer::wire::read_frame(stream);
    co_return got.ok();
  };
  EXPECT_FALSE(rt.block_on(silent(&agent, &joiner)));
  ASSERT_TRUE(agent.wait_served(1));
  EXPECT_FALSE(agent.pin_of(joiner));
  EXPECT_EQ(said.get(), "");
  // The attempt counted: two more, and the window is spent.
  EXPECT_TRUE(agent.window->begin_attempt());
  EXPECT_TRUE(agent.window->begin_attempt());
  EXPECT_FALSE(agent.window->is_open());
}

// A namespace of its own holding one interface: an address on it is this machine, and
// any other address of its subnet swallows what is sent to it without a word, as a host that
// is switched off behind a firewall does. Deleted with the test.
class BlackHole {
 public:
  static constexpr const char* kHere = "10.78.0.1";
  static constexpr const char* kSilent = "10.78.0.9";
  BlackHole() {
    static std::atomic<int> made{0};
    name_ = "cvjoin" + std::to_string(::getpid()) + "x" + std::to_string(made++);
    if (::geteuid() != 0) {
      skip_ = "network namespaces need root; skipping the black-holed address test";
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "-n", name_, "link", "set", "lo", "up"},
        // A veth pair rather than a dummy interface, which not every kernel has: the silent
        // address is given a hardware address nobody holds, so its SYNs go out and are never
        // answered, where an unanswered ARP would report the host unreachable instead.
        {"ip", "-n", name_, "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
        {"ip", "-n", name_, "addr", "add", std::string(kHere) + "/24", "dev", "d0"},
        {"ip", "-n", name_, "link", "set", "d0", "up"},
        {"ip", "-n", name_, "link", "set", "d1", "up"},
        {"ip", "-n", name_, "neigh", "add", kSilent, "lladdr", "02:00:00:00:00:09", "dev", "d0", "nud", "permanent"},
    };
    for (const auto& argv : steps) {
      auto r = runner_.run(argv);
      if (!r || r->code != 0) {
        skip_ = fmt::format("cannot make a network namespace here (`{}` failed: {}); skipping", fmt::join(argv, " "),
                            r ? r->stderr : r.error().alternate());
        return;
      }
      made_ = true;
    }
  }
  ~BlackHole() {
    if (made_) (void)runner_.run({"ip", "netns", "del", name_});
  }
  const std::string& skip_reason() const { return skip_; }
  // Runs `fn` on a thread inside the namespace; threads it starts (a runtime's) stay there.
  bool run_in(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  io::process::StdProcessRunner runner_;
  std::string name_, skip_;
  bool made_ = false;
};

// The machine's first address swallows the connection attempt: that is nothing answering, as
// much as a refusal is, so the walk says so and pairs through the second address.
TEST(JoinWalk, ABlackHoledFirstAddressIsPassedOverAndTheSecondPairs) {
  BlackHole hole;
  if (!hole.skip_reason().empty()) GTEST_SKIP() << hole.skip_reason();
  bool ran = hole.run_in([&] {
    Said said;
    runtime::Runtime rt(2);
    Agent agent(rt, BlackHole::kHere);
    Joiner joiner;
    const std::string code = agent.window->mint(false);
    const auto port = agent.endpoint().port();
    const std::vector<fleet::SocketAddress> addresses{{BlackHole::kSilent, port, false}, {BlackHole::kHere, port, false}};
    std::vector<std::string> tried, passed;
    peer::join::Limits limits;
    limits.connect = std::chrono::milliseconds(300);
    auto walking = peer::join::pair_any(
        addresses, joiner.node.pins, joiner.id, code, *runtime::std_clock(), hello_named("joiner"),
        [&](const fleet::SocketAddress& a) { tried.push_back(a.to_string()); }, limits,
        [&](const fleet::SocketAddress&, const base::Error& e) { passed.push_back(peer::join::passed_over_text(e)); });
    auto walk = rt.block_on(std::move(walking));
    ASSERT_TRUE(walk.outcome.has_value()) << fmt::format("{}", fmt::join(walk.failures, "; "));
    EXPECT_EQ(walk.outcome->node, agent.node.id.node_id());
    EXPECT_EQ(walk.answered.ip, BlackHole::kHere);
    EXPECT_EQ(tried.size(), 2u);
    const std::string silent = fmt::format("{}:{}", BlackHole::kSilent, port);
    EXPECT_EQ(passed, std::vector<std::string>{"  " + silent +
                                               " did not answer within 300ms \u2014 nothing answered there; trying the "
                                               "next address\n"});
    ASSERT_TRUE(agent.wait_served(1));
    EXPECT_TRUE(agent.pin_of(joiner));
  });
  EXPECT_TRUE(ran) << "could not enter the namespace";
}

// Walking alone, the same silence leaves the code good: every address failed without an answer.
TEST(JoinWalk, AConnectThatTimesOutCountsAsNothingAnswered) {
  const tcp::endpoint addr(asio::ip::make_address("10.78.0.9"), 34334);
  const base::Error timed_out = peer::link::did_not_answer(addr, std::chrono::seconds(5));
  EXPECT_EQ(timed_out.message(), "10.78.0.9:34334 did not answer within 5s");
  EXPECT_TRUE(peer::reach::never_reached(timed_out));
  EXPECT_TRUE(peer::reach::never_reached(base::Error(timed_out).context("joining")));
  // A handshake that stalls after the connection was taken is an answer.
  EXPECT_FALSE(peer::reach::never_reached(base::Error("TLS handshake with 10.78.0.9:34334 timed out")));
}

// A machine that still holds this one's pin answers as to a paired machine: the walk ends
// there and says so, so that nobody blames the code.
TEST(JoinWalk, AMachineThatStillTrustsThisOneEndsTheWalkSayingSo) {
  runtime::Runtime rt(2);
  peertest::Node me, them;
  peertest::pin(them, me);
  peertest::TestListener::Options options;
  options.intro.vouched = std::vector<fleet::vouch::VouchedPeer>{};
  peertest::TestListener listener(rt, them, options);
  auto id = std::make_shared<const identity::Identity>(me.id);
  auto walking = peer::join::pair_any({{"127.0.0.1", listener.port(), false}}, me.pins, id, "12345678",
                                      *runtime::std_clock(), hello_named("me"), nullptr);
  auto walk = rt.block_on(std::move(walking));
  EXPECT_FALSE(walk.outcome.has_value());
  EXPECT_FALSE(walk.none_answered);
  ASSERT_EQ(walk.failures.size(), 1u);
  EXPECT_NE(walk.failures[0].find(peer::pair::still_trusted(me.id.node_id())), std::string::npos) << walk.failures[0];
  EXPECT_TRUE(walk.still_trusted);
}

}  // namespace
