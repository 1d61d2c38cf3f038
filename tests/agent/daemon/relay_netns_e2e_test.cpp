// The relay of control between three real agents as machines see it: each agent in a network
// namespace of its own on the standard ports, all three on one network segment (a bridge in a
// fourth namespace). Pairing is the real ceremony, with the addresses it records left as they
// are; alpha is paired with gamma only and reaches beta through gamma's vouch. Needs root
// (skipped otherwise); every namespace the test makes is deleted at its end, with the links
// and the bridge inside it.

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "agent_fleet.hpp"
#include "namespaces.hpp"

namespace {

using fleettest::Agent;
using fleettest::Namespaces;

TEST(ControlRelayNetnsE2E, APageDrivesAPairedMachineAndAVouchedOneOverTheStandardPeerPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces spaces;  // deleted last, after the agents in them have stopped
  std::string why;
  const std::string ns_alpha = spaces.add("a", why);
  if (ns_alpha.empty()) GTEST_SKIP() << "cannot make a network namespace here: " << why;
  std::map<std::string, std::string> spaces_of;
  for (const char* n : {"g", "b", "hub"}) {
    spaces_of[n] = spaces.add(n, why);
    ASSERT_FALSE(spaces_of[n].empty()) << why;
  }
  const std::string ns_gamma = spaces_of["g"], ns_beta = spaces_of["b"], hub = spaces_of["hub"];
  ASSERT_EQ(spaces.bridge(hub), "");
  ASSERT_EQ(spaces.attach(ns_alpha, "10.199.0.1", hub, "a"), "");
  ASSERT_EQ(spaces.attach(ns_beta, "10.199.0.2", hub, "b"), "");
  ASSERT_EQ(spaces.attach(ns_gamma, "10.199.0.3", hub, "g"), "");

  const fleettest::Tools tools;
  const std::string& path = tools.path;
  const std::filesystem::path& scratch = tools.scratch.path();

  Agent alpha{"alpha", ns_alpha, "10.199.0.1"}, beta{"beta", ns_beta, "10.199.0.2"},
      gamma{"gamma", ns_gamma, "10.199.0.3"};
  for (Agent* a : {&beta, &gamma, &alpha}) ASSERT_TRUE(a->start(path));
  ASSERT_TRUE(fleettest::pair(gamma, alpha, false, path, scratch));
  ASSERT_TRUE(fleettest::pair(beta, gamma, true, path, scratch));
  fleettest::drive_relay(alpha, beta, gamma, path, scratch);
  for (Agent* a : {&alpha, &beta, &gamma}) a->stop();
}

}  // namespace
