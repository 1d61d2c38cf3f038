// Control of other machines end to end: three real agents on loopback, each with its own
// config dir, browser port and peer port, paired through the real ceremony (a join code
// minted on one agent's page, `peer add` from the other). A page on alpha drives gamma
// directly (refused until gamma grants alpha control, then served on the same connection)
// and beta through gamma, which vouches for it.

#include <gtest/gtest.h>

#include "agent/identity/pinning.hpp"
#include "agent_fleet.hpp"

namespace {

using fleettest::Agent;

TEST(ControlRelayE2E, APageDrivesAnotherMachineUnderItsGrantAndAThirdThroughTheOneThatVouchesForIt) {
  const fleettest::Tools tools;
  const std::string& path = tools.path;
  const std::filesystem::path& scratch = tools.scratch.path();

  Agent alpha{"alpha"}, beta{"beta"}, gamma{"gamma"};
  for (Agent* a : {&beta, &gamma, &alpha}) ASSERT_TRUE(a->start(path));
  // Only the pairs the route needs: alpha with gamma (no grant), gamma with beta, which lets
  // gamma drive it. Alpha and beta never meet.
  ASSERT_TRUE(fleettest::pair(gamma, alpha, false, path, scratch));
  ASSERT_TRUE(fleettest::pair(beta, gamma, true, path, scratch));
  // Pairing keeps the address a machine answered at, not its port; loopback agents cannot
  // share the standard one, so each dialling side is told where the other listens.
  for (auto [holder, far] : {std::pair{&alpha, &gamma}, std::pair{&gamma, &beta}}) {
    ASSERT_TRUE(fleet::pinning::remember_address(identity::PinStore::in(holder->config()), far->id.node_id(),
                                                 far->peer_target())
                    .ok());
  }
  fleettest::drive_relay(alpha, beta, gamma, path, scratch);
  for (Agent* a : {&alpha, &beta, &gamma}) a->stop();
}

}  // namespace
