// Where a control request opens when the node is not where it proved itself: among the places
// it is announced at, strangers' claims included, and at a place announced while the request
// still dials. On a fake clock that never reaches a second, so that no connect or handshake
// limit ends a dial that hangs.

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "agent/peer/control.hpp"
#include "alerting.hpp"
#include "open_request.hpp"
#include "peer_fixture.hpp"

namespace {

using namespace peerfixture;

TEST(ControlRelay, ARequestOpensWhereTheNodeIsAmidStrangersClaimsAndWhereItIsAnnouncedWhileItDials) {
  Output out;
  runtime::Runtime rt{2};
  Machine alpha{"alpha"}, beta{"beta"};
  pin(beta, alpha, true);
  pin(alpha, beta);
  const std::uint16_t beta_port = testsupport::free_port();
  runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(beta.listener_inputs(beta_port)));
  const std::string bound = "peer channel on 127.0.0.1:" + std::to_string(beta_port) + "\n";
  ASSERT_TRUE(eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();
  // Where beta proved itself goes unanswered: it moved. A stranger claims it at two places of
  // its own: one answers the greeting with an alert, the other takes the connection and says
  // nothing.
  testsupport::Swamped gone;
  peertest::Alerting alerting(0x31);
  testsupport::Listener silent;
  auto at = [](std::uint16_t port) { return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port); };
  const tcp::endpoint beta_at = at(beta_port);
  const std::vector<tcp::endpoint> claims{at(silent.port()), at(alerting.port())};

  const struct {
    const char* what;
    std::vector<tcp::endpoint> before;  // beside where it proved itself
    std::vector<tcp::endpoint> later;   // announced 300 ms into the request
  } cases[] = {
      {"announced before the strangers' claims", {beta_at, claims[0], claims[1]}, {}},
      {"announced behind the strangers' claims", {claims[0], claims[1], beta_at}, {}},
      {"announced while the request dials", {}, {beta_at}},
      {"announced while the request dials the strangers' claims", claims, {beta_at}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<runtime::FakeClock>();
    const auto start = clock->now();
    const peer::control::Outward outward{alpha.node.pins, alpha.identity, clock, peer::link::Deadlines{}};
    // What discovery has heard, as the request asks it from its own thread.
    struct Heard {
      std::mutex mu;
      std::uint64_t changes = 0;
      std::vector<tcp::endpoint> at;
    };
    auto heard = std::make_shared<Heard>();
    heard->at = c.before;
    auto changes = [heard] {
      std::lock_guard lock(heard->mu);
      return heard->changes;
    };
    auto now = [heard] {
      std::lock_guard lock(heard->mu);
      return heard->at;
    };
    peer::control::Places places{{at(gone.port())}, changes, now, 0};
    places.at.insert(places.at.end(), c.before.begin(), c.before.end());
    auto done = std::make_shared<std::promise<base::Result<std::uint16_t>>>();
    auto result = done->get_future();
    runtime::spawn(rt.executor(), "request", peertest::open_request(outward, std::move(places), beta.id(), done));
    bool told = c.later.empty();
    for (int i = 0; i < 2000 && result.wait_for(10ms) != std::future_status::ready; ++i) {
      if (!told && clock->now() - start >= 300ms) {
        std::lock_guard lock(heard->mu);
        heard->at.insert(heard->at.begin(), c.later.begin(), c.later.end());
        ++heard->changes;
        told = true;
      }
      if (clock->sleepers() > 0 && clock->now() - start < 1s) clock->advance(50ms);
    }
    if (result.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << c.what << ": still dialling";
      continue;
    }
    auto got = result.get();
    if (!got.ok()) {
      ADD_FAILURE() << c.what << ": " << got.error().alternate();
      continue;
    }
    EXPECT_EQ(*got, beta_port) << c.what;
  }
  rt.shutdown();
}

}  // namespace
