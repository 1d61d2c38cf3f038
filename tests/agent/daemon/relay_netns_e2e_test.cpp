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
#include "core/io/process.hpp"

namespace {

using fleettest::Agent;

std::string ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  io::process::StdProcessRunner runner;
  auto r = runner.run_within(argv, std::chrono::seconds(10));
  if (!r) return r.error().alternate();
  return r->code == 0 ? "" : r->stderr + r->stdout;
}

// Namespaces made for one test, deleted (with their links) when it ends.
class Namespaces {
 public:
  ~Namespaces() {
    for (const auto& n : names_) ip({"netns", "del", n});
  }
  // The name made, or an empty text (with the reason in `why`) when it cannot be made.
  std::string add(const std::string& suffix, std::string& why) {
    const std::string name = "cvt" + std::to_string(::getpid()) + "-" + suffix;
    why = ip({"netns", "add", name});
    if (!why.empty()) return "";
    names_.push_back(name);
    why = ip({"-n", name, "link", "set", "lo", "up"});
    return why.empty() ? name : "";
  }
  // The bridge in `hub` that `attach` links join.
  std::string bridge(const std::string& hub) {
    if (auto failed = ip({"-n", hub, "link", "add", "br0", "type", "bridge"}); !failed.empty()) return failed;
    return ip({"-n", hub, "link", "set", "br0", "up"});
  }
  // A link from `space` (at `address`/24) to the bridge in `hub`.
  std::string attach(const std::string& space, const std::string& address, const std::string& hub,
                     const std::string& tag) {
    const std::string base = "cv" + std::to_string(::getpid() % 1000000) + tag;
    const std::string inside = base + "n", outside = base + "h";
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", inside, "netns", space, "type", "veth", "peer", "name", outside, "netns", hub},
             {"-n", hub, "link", "set", outside, "master", "br0"},
             {"-n", hub, "link", "set", outside, "up"},
             {"-n", space, "addr", "add", address + "/24", "dev", inside},
             {"-n", space, "link", "set", inside, "up"}}) {
      if (auto failed = ip(step); !failed.empty()) return failed;
    }
    return "";
  }

 private:
  std::vector<std::string> names_;
};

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
