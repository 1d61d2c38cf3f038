// Announcements that name the agent's own addresses: a real agent in a network namespace with
// IPv4, IPv6 and link-local addresses of its own, one of them added after it started, and a
// forger beside it on the segment naming those addresses for pinned and unpinned made-up
// nodes. The agent neither dials them (it would be calling itself) nor lists them. Needs root
// (skipped otherwise).

#include <unistd.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../discovery/netns.hpp"
#include "accepts.hpp"
#include "agent/identity/pins.hpp"
#include "agent_fleet.hpp"
#include "fleet_page.hpp"
#include "core/io/process.hpp"
#include "namespaces.hpp"

namespace {

using namespace std::chrono_literals;
using fleettest::Accepts;
using fleettest::Agent;
using fleettest::Namespaces;

// The forger in `netns`, announcing `id` as its own instance at `at`:`port` from `source`,
// 5 times a second for `seconds`; "" when it ran.
std::string announce(const std::string& netns, const std::string& source, const std::string& id,
                     const std::string& at, std::uint16_t port, int seconds) {
  const std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", netns, "/usr/bin/python3",
                                      CORVANECTL_TEST_DATA "/discovery/forge_beacons.py", "--source", source, "--own",
                                      "--id", id, "--at", at, "--port", std::to_string(port), "--rate", "5",
                                      "--seconds", std::to_string(seconds)};
  io::process::StdProcessRunner runner;
  auto r = runner.run_within(argv, std::chrono::seconds(60));
  if (!r) return r.error().alternate();
  return r->code == 0 ? "" : r->stderr + r->stdout;
}

fleet::NodeId made_up(std::mt19937_64& random) {
  fleet::NodeId::Bytes b;
  for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
  return fleet::NodeId::from_bytes(b);
}

TEST(OwnAddressesNetnsE2E, AnnouncedOwnAddressesOfEitherFamilyAndOneGainedAfterStartAreNeitherDialledNorListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces spaces;
  std::string why;
  const std::string alpha_ns = spaces.add("ga", why);
  if (alpha_ns.empty()) GTEST_SKIP() << "cannot make a network namespace here: " << why;
  const std::string forger = spaces.add("gf", why), hub = spaces.add("gh", why);
  ASSERT_FALSE(forger.empty() || hub.empty()) << why;
  ASSERT_EQ(spaces.bridge(hub), "");
  ASSERT_EQ(spaces.attach(alpha_ns, "10.182.0.1", hub, "ga"), "");
  ASSERT_EQ(spaces.attach(forger, "10.182.0.3", hub, "gf"), "");
  // Alpha's link as `attach` named it, with an IPv6 address and a link-local one of its own.
  const std::string link = "cv" + std::to_string(::getpid() % 1000000) + "gan";
  for (const char* own : {"fd82::1/64", "fe80::82:1/64"})
    ASSERT_EQ(fleettest::ip({"-n", alpha_ns, "addr", "add", own, "dev", link, "nodad"}), "") << own;

  fleettest::Tools tools;
  Agent alpha{"alpha", alpha_ns, "10.182.0.1"};
  // Made-up pinned nodes for the announcements the dialler would follow, and a control: one
  // announced at the forger's address, which it must dial, so that the counts of none mean
  // something.
  std::mt19937_64 random(::getpid());
  const auto at_v6 = made_up(random), at_later = made_up(random), control = made_up(random);
  auto pins = identity::PinStore::in(alpha.config());
  for (const auto& id : {at_v6, at_later, control})
    ASSERT_TRUE(pins.add(identity::Pin{id, std::string(64, 'b'), fleet::DisplayName("pin"), 1, std::nullopt}).ok());
  ASSERT_TRUE(alpha.start(tools.path, true));

  // Gained after start: the agent read its addresses long before.
  ASSERT_EQ(fleettest::ip({"-n", alpha_ns, "addr", "add", "10.182.5.1/24", "dev", link}), "");
  std::this_thread::sleep_for(1s);

  Accepts v6(alpha_ns, "fd82::1", 40011), later(alpha_ns, "10.182.5.1", 40012), third(forger, "10.182.0.3", 40013);
  ASSERT_TRUE(v6.ok() && later.ok() && third.ok());
  struct Announced {
    fleet::NodeId id;
    const char* at;
    std::uint16_t port;
  };
  const Announced announced[] = {
      {at_v6, "fd82::1", 40011},
      {at_later, "10.182.5.1", 40012},
      {control, "10.182.0.3", 40013},
      // Strangers, listed wherever they are announced, unless that is here.
      {made_up(random), "fd82::1", 40011},
      {made_up(random), "fe80::82:1", 40011},
      {made_up(random), "10.182.5.1", 40012},
  };
  std::vector<std::thread> forging;
  std::vector<std::string> said(std::size(announced));
  for (std::size_t i = 0; i < std::size(announced); ++i)
    forging.emplace_back([&, i] {
      said[i] = announce(forger, "10.182.0.3", announced[i].id.to_string(), announced[i].at, announced[i].port, 8);
    });
  for (auto& t : forging) t.join();
  for (const auto& s : said) EXPECT_EQ(s, "");

  EXPECT_GE(third.taken(), 1u) << alpha.process->err();
  EXPECT_EQ(v6.taken(), 0u);
  EXPECT_EQ(later.taken(), 0u);
  std::string listing = fleettest::list_nodes(alpha);
  ASSERT_NE(listing.find(control.to_string()), std::string::npos) << listing;
  // Alpha's own row lists the addresses it has now, the one gained after start among them;
  // no other row may.
  const std::string own_row = fleettest::row_of(listing, alpha);
  ASSERT_FALSE(own_row.empty()) << listing;
  EXPECT_TRUE(fleettest::lists_address(own_row, "10.182.5.1")) << own_row;
  listing.erase(listing.find(own_row), own_row.size());
  for (const char* own : {"fd82::1\"", "fe80::82:1\"", "10.182.5.1\""})
    EXPECT_EQ(listing.find(own), std::string::npos) << own << " listed: " << listing;
  for (std::size_t i = 3; i < std::size(announced); ++i)
    EXPECT_EQ(listing.find(announced[i].id.to_string()), std::string::npos) << announced[i].at << ": " << listing;
  alpha.stop();
}

}  // namespace
