// Who may say that a machine no longer trusts this one: only the machine itself, after it
// proved its pinned key in that handshake. An alert anyone on the link sends in answer to the
// greeting is a failure of that address, for a control request and the dialler's row alike.

#include <gtest/gtest.h>

#include "agent/peer/control.hpp"
#include "agent/peer/dialler.hpp"
#include "agent/peer/tls.hpp"
#include "alerting.hpp"
#include "peer_fixture.hpp"

namespace {

using namespace peerfixture;
using msg::error::AgentError;

TEST(PeerRefusal, AnAlertBeforeTheFarSideProvedItsKeyIsNoRefusalOfThisMachineAndOneAfterIs) {
  const std::string lost = "beta no longer trusts this machine (it may have removed it); pair again";
  const struct {
    const char* what;
    std::optional<std::uint8_t> alert;  // none: beta itself, which pins nobody
    std::string reason;                 // of the control request
    std::string row;                    // the dialler's row of beta
  } cases[] = {
      {"access denied before any key", 0x31,
       "could not reach it directly: TLS handshake: the other machine ended the TLS session with the alert "
       "\"access denied\"",
       "not reachable right now"},
      {"bad certificate before any key", 0x2a,
       "could not reach it directly: TLS handshake: the other machine ended the TLS session with the alert "
       "\"bad certificate\"",
       "not reachable right now"},
      {"beta refuses after proving its key", std::nullopt, lost, lost},
  };
  for (const auto& c : cases) {
    Output out;
    runtime::Runtime rt{2};
    Machine alpha{"alpha"}, beta{"beta"};
    std::optional<peertest::Alerting> stranger;
    std::uint16_t port = 0;
    if (c.alert) {
      stranger.emplace(*c.alert);
      port = stranger->port();
    } else {
      port = testsupport::free_port();
      runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(beta.listener_inputs(port)));
      const std::string bound = "peer channel on 127.0.0.1:" + std::to_string(port) + "\n";
      ASSERT_TRUE(eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();
    }
    pin(alpha, beta, false, "127.0.0.1:" + std::to_string(port));

    peer::control::ControlDriver driver(alpha.node.pins, alpha.identity, alpha.fleet, testsupport::free_port(),
                                        runtime::std_clock(), nullptr,
                                        {.limits = peer::link::Deadlines{5s, 5s, 5s}, .pool = &rt.blocking()});
    auto got = rt.block_on(driver.control(beta.id(), msg::control::ControlReq{msg::control::ControlReq::Status{}}));
    ASSERT_FALSE(got.ok()) << c.what;
    std::string shown;
    got.error().fmt(shown);
    EXPECT_EQ(got.error(), (AgentError{AgentError::NotRoutable{beta.id(), c.reason}})) << c.what << ": " << shown;

    auto events = runtime::Broadcast<msg::server::ServerMsg>::make(16);
    const agent::daemon::DiallerInputs in{.pins = alpha.node.pins,
                                          .fleet = alpha.fleet,
                                          .identity = alpha.identity,
                                          .events = events,
                                          .peer_port = testsupport::free_port(),
                                          .pool = &rt.blocking()};
    rt.block_on(agent::daemon::dial_pass(in));
    auto row = alpha.fleet->row(beta.id());
    ASSERT_TRUE(row) << c.what;
    EXPECT_EQ(row->launchability, (fleet::node::Launchability{false, c.row})) << c.what;
    if (stranger) {
      EXPECT_TRUE(eventually([&] { return stranger->answered() >= 2; })) << c.what << ": no alert sent";
    }
    rt.shutdown();
  }
}

}  // namespace
