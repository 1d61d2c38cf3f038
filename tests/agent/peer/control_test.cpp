// The control relay's waits and checks over a real TLS link on loopback: the far end is
// scripted frame by frame, or a real peer listener.

#include <future>

#include <gtest/gtest.h>

#include "agent/peer/control.hpp"
#include "agent/peer/tls.hpp"
#include "agent/peer/frame.hpp"
#include "agent/runtime/spawn.hpp"
#include "peer_fixture.hpp"
#include "open_request.hpp"
#include "peer_support.hpp"

namespace {

using namespace std::chrono_literals;
using msg::control::ControlRep;
using peer::link::tcp;
using peer::wire::PeerFrame;

TEST(ControlRelay, OnlyPeersOfLevelTwoOrMoreCarryControlFrames) {
  peertest::Node far;
  const auto id = far.id.node_id();
  peer::link::PeerIntro intro;
  intro.name = "old-box";
  EXPECT_EQ(peer::control::ensure_control_capable(intro, id).error().message(),
            "old-box (" + id.short_form() +
                ") speaks peer protocol 1 and cannot carry control frames (this build speaks up to 3); upgrade it");
  intro.version_max = 2;
  EXPECT_TRUE(peer::control::ensure_control_capable(intro, id).ok());
}

// A far end that, once the link is up, sends `script` and then stays silent.
struct Scripted {
  runtime::Runtime rt{2};
  peertest::Node near, far;
  // Dropped before the runtime shuts down: shutdown takes the I/O context with it.
  std::optional<tcp::acceptor> listening{std::in_place, rt.executor(),
                                         tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor& acceptor = *listening;

  Scripted() {
    peertest::pin(near, far);
    peertest::pin(far, near);
  }
  ~Scripted() {
    listening.reset();
    rt.shutdown();
  }

  base::Result<ControlRep> wait_with(std::vector<PeerFrame> script, runtime::Clock::duration limit) {
    auto ctx = peer::tls::server_config(far.id, peer::tls::PinnedPeerVerifier::pinned(far.pins, std::nullopt));
    EXPECT_TRUE(ctx.ok());
    auto serve = [](tcp::acceptor* acceptor, peer::tls::Context ctx, std::vector<PeerFrame> script) -> runtime::Task<> {
      auto socket = co_await acceptor->async_accept(runtime::use_awaitable);
      auto accepting = peer::link::accept(std::move(socket), ctx, *runtime::std_clock());
      auto accepted = co_await std::move(accepting);
      if (!accepted) co_return;
      for (const auto& f : script) {
        auto writing = peer::wire::write_frame(*accepted->stream, f);
        co_await std::move(writing);
      }
      // Held open until the near side gives up.
      auto reading = peer::wire::read_frame(*accepted->stream);
      (void)co_await std::move(reading);
    };
    runtime::spawn(rt.executor(), "far", serve(&acceptor, *ctx, std::move(script)));
    const tcp::endpoint at = acceptor.local_endpoint();
    auto link = rt.block_on(peer::link::dial(near.pins, at, near.id, far.id.node_id(), *runtime::std_clock()));
    EXPECT_TRUE(link.ok());
    if (!link.ok()) return base::fail(std::move(link).error());
    return rt.block_on(peer::control::await_control_reply(**link, at, limit, *runtime::std_clock()));
  }
  std::string at() const { return peer::link::text_of(acceptor.local_endpoint()); }
};

// `n` vitals frames, then a control reply when asked.
std::vector<PeerFrame> vitals_then(int n, bool reply) {
  std::vector<PeerFrame> script;
  for (int i = 0; i < n; ++i) script.push_back(PeerFrame{PeerFrame::Vitals{}});
  if (reply) script.push_back(PeerFrame{PeerFrame::ControlReply{ControlRep{ControlRep::Status{}}}});
  return script;
}

TEST(ControlRelay, TheReplyWaitDropsUpToSevenVitalsAndEndsOnAnythingElse) {
  {
    Scripted s;
    auto got = s.wait_with(vitals_then(7, true), 20s);
    ASSERT_TRUE(got.ok()) << got.error().alternate();
    EXPECT_EQ(*got, ControlRep{ControlRep::Status{}});
  }
  {
    Scripted s;
    auto got = s.wait_with(vitals_then(8, true), 20s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(), s.at() + " kept sending vitals instead of answering the control request");
  }
  {
    Scripted s;
    std::vector<PeerFrame> script;
    script.push_back(PeerFrame{PeerFrame::Aborted{"e1"}});
    auto got = s.wait_with(std::move(script), 20s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(), "expected a control reply from " + s.at() + ", got Aborted { epoch: \"e1\" }");
  }
  {
    Scripted s;
    auto got = s.wait_with({}, 1s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().alternate(), s.at() + " did not answer the control request within 1s");
  }
}

// A machine that answers and refuses this one's certificate has removed it: a request sent
// straight to it, or through it to a machine it vouches for, says so under the name this
// machine knows it by, not that the network failed.
TEST(ControlRelay, AMachineThatRemovedThisOneIsSaidToNoLongerTrustItOnBothRoutes) {
  using msg::error::AgentError;
  peerfixture::Output out;
  runtime::Runtime rt{2};
  peerfixture::Machine alpha{"alpha"}, gamma{"gamma"};
  const std::uint16_t port = testsupport::free_port();
  // Gamma pins nobody: it removed alpha.
  runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(gamma.listener_inputs(port)));
  const std::string bound = "peer channel on 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(peerfixture::eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();

  // Alpha still pins gamma (as "gamma-box"), reached it before, and heard it vouch for beta,
  // a machine alpha never met.
  ASSERT_TRUE(alpha.node.pins
                  .add(identity::Pin{gamma.id(), gamma.node.id.public_key_hex(), fleet::DisplayName("gamma-box"),
                                     1700000000, "127.0.0.1:" + std::to_string(port), false, false})
                  .ok());
  fleet::PeerReport reached{.node = gamma.id()};
  reached.version_max = 3;
  alpha.fleet->record_report(reached);
  const fleet::NodeId beta = peertest::Node{}.id.node_id();
  fleet::VouchedPeer vouched{.node = beta};
  vouched.reachable = true;
  alpha.fleet->record_vouches(gamma.id(), {vouched});

  peer::control::ControlDriver driver(alpha.node.pins, alpha.identity, alpha.fleet, port, runtime::std_clock(), nullptr,
                                      {.limits = peer::link::Deadlines{5s, 5s, 5s}, .pool = &rt.blocking()});
  const std::string lost = "gamma-box no longer trusts this machine (it may have removed it); pair again";
  const struct {
    const char* route;
    fleet::NodeId target;
    AgentError error;
  } cases[] = {
      {"direct", gamma.id(), AgentError{AgentError::NotRoutable{gamma.id(), lost}}},
      {"relayed", beta,
       AgentError{AgentError::RelayRefused{beta, gamma.id(),
                                           "could not ask " + gamma.id().short_form() + " to forward: " + lost}}},
  };
  for (const auto& c : cases) {
    auto got = rt.block_on(driver.control(c.target, msg::control::ControlReq{msg::control::ControlReq::Status{}}));
    ASSERT_FALSE(got.ok()) << c.route;
    std::string shown;
    got.error().fmt(shown);
    EXPECT_EQ(got.error(), c.error) << c.route << ": " << shown;
  }
  rt.shutdown();
}

// Where the node proved itself leaves the connection unanswered, or refuses it: the request
// opens where the node is announced, long before the connect limit (the fake clock never
// reaches a second). Where the node refuses this machine, that refusal is the answer at once,
// while the other address still says nothing.
TEST(ControlRelay, ARequestOpensWhereTheNodeIsAnnouncedUnlessWhereItProvedItselfItRefusesThisMachine) {
  peerfixture::Output out;
  runtime::Runtime rt{2};
  peerfixture::Machine alpha{"alpha"}, beta{"beta"}, gamma{"gamma"};
  peerfixture::pin(beta, alpha, true);
  peerfixture::pin(alpha, beta);
  peerfixture::pin(alpha, gamma);  // gamma pins nobody: it removed alpha
  auto listen = [&](peerfixture::Machine& m) {
    const std::uint16_t port = testsupport::free_port();
    runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(m.listener_inputs(port)));
    const std::string bound = "peer channel on 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_TRUE(peerfixture::eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();
    return port;
  };
  const std::uint16_t beta_port = listen(beta), gamma_port = listen(gamma), closed = testsupport::free_port();
  testsupport::Swamped swamped;
  auto at = [](std::uint16_t port) { return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port); };
  const struct {
    const char* what;
    fleet::NodeId node;
    std::uint16_t first, otherwise;
    std::optional<std::uint16_t> opened;  // none: refused
  } cases[] = {
      {"unanswered where proven", beta.id(), swamped.port(), beta_port, beta_port},
      {"refused connection where proven", beta.id(), closed, beta_port, beta_port},
      {"this machine refused where proven", gamma.id(), gamma_port, swamped.port(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<runtime::FakeClock>();
    const auto start = clock->now();
    const peer::control::Outward outward{alpha.node.pins, alpha.identity, clock, peer::link::Deadlines{}};
    auto done = std::make_shared<std::promise<base::Result<std::uint16_t>>>();
    auto result = done->get_future();
    peer::control::Places places{{at(c.first), at(c.otherwise)}, nullptr, nullptr, 0};
    runtime::spawn(rt.executor(), "request", peertest::open_request(outward, std::move(places), c.node, done));
    for (int i = 0; i < 2000 && result.wait_for(10ms) != std::future_status::ready; ++i)
      if (clock->sleepers() > 0 && clock->now() - start < 1s) clock->advance(50ms);
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << c.what << ": still dialling";
    auto got = result.get();
    if (c.opened) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().alternate();
      EXPECT_EQ(*got, *c.opened) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_TRUE(peer::tls::refused_this_machine(got.error())) << c.what << ": " << got.error().alternate();
    }
  }
  rt.shutdown();
}

TEST(ControlRelay, AddressTextsNameTheirOwnPortOnlyInFull) {
  auto text = [](const std::string& t) {
    auto at = peer::control::endpoint_from(t, 34334);
    return at ? peer::link::text_of(*at) : std::string("none");
  };
  EXPECT_EQ(text("10.0.0.2"), "10.0.0.2:34334");
  EXPECT_EQ(text("10.0.0.2:40001"), "10.0.0.2:40001");
  EXPECT_EQ(text("[fe80::1]:40001"), "[fe80::1]:40001");
  EXPECT_EQ(text("[10.0.0.2]:40001"), "none");
  EXPECT_EQ(text("10.0.0.2:"), "none");
  EXPECT_EQ(text("box.local:40001"), "none");
}

}  // namespace
