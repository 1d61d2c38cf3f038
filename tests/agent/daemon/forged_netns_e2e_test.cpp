// What a stranger on the link can make of an agent with forged mDNS announcements: real agents
// in network namespaces on one segment (a bridge in a namespace of its own), and a forger in a
// third namespace sending made-up beacons from addresses of its own. Its beacons may add
// candidates and rows; they never aim the agent at loopback, never make it dial a named node
// more than once per pause, never cut a pinned peer off, and never hide a new agent. Needs root
// (skipped otherwise).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../discovery/netns.hpp"
#include "accepts.hpp"
#include "churn.hpp"
#include "agent_fleet.hpp"
#include "fleet_page.hpp"
#include "agent/identity/pins.hpp"
#include "core/io/process.hpp"
#include "namespaces.hpp"
#include "segment.hpp"

namespace {

using namespace std::chrono_literals;
using fleettest::Accepts;
using fleettest::Agent;
using fleettest::list_nodes;
using fleettest::pairing_of;
using fleettest::seconds_since;
using fleettest::status_answers;
using fleettest::Churner;
using fleettest::Namespaces;

// Runs the forger in `netns` with `args`; "" when it ran.
std::string forge(const std::string& netns, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", netns, "/usr/bin/python3",
                                CORVANECTL_TEST_DATA "/discovery/forge_beacons.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  io::process::StdProcessRunner runner;
  auto r = runner.run_within(argv, std::chrono::seconds(60));
  if (!r) return r.error().alternate();
  return r->code == 0 ? "" : r->stderr + r->stdout;
}

// Whether `on` lists `who` (as `pairing` when given) within `limit`.
bool listed_within(const Agent& on, const Agent& who, std::chrono::milliseconds limit, const std::string& pairing = "") {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    const std::string got = pairing_of(list_nodes(on), who);
    if (!got.empty() && (pairing.empty() || got == pairing)) return true;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Whether `on` stops showing `who` as paired within `limit`.
bool unpaired_within(const Agent& on, const Agent& who, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (pairing_of(list_nodes(on), who) != "paired") return true;
    std::this_thread::sleep_for(500ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Alpha, beta and the forger (the third) on one segment: 10.197.0.1, .2 and .3.
struct Segment : fleettest::Segment {
  Segment() : fleettest::Segment('f', 'f', "10.197.0") {}
};

TEST(ForgedNetnsE2E, BeaconsNamingPinnedNodesNeverAimAtLoopbackAndDialEachOncePerPause) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.197.0.1"};
  // Eight pinned machines that are nowhere: only the forger names them.
  std::mt19937_64 random(::getpid());
  std::vector<std::string> ids;
  auto pins = identity::PinStore::in(alpha.config());
  for (int i = 0; i < 8; ++i) {
    fleet::NodeId::Bytes b;
    for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
    const auto id = fleet::NodeId::from_bytes(b);
    ASSERT_TRUE(pins.add(identity::Pin{id, std::string(64, 'b'), fleet::DisplayName("pin"), 1, std::nullopt}).ok());
    ids.push_back(id.to_string());
  }
  Accepts loopback(seg.alpha, "127.0.0.1", 40001), third(seg.third, "10.197.0.3", 40002);
  ASSERT_TRUE(loopback.ok() && third.ok());
  ASSERT_TRUE(alpha.start(seg.tools.path, true));

  std::vector<std::string> named{"--source", "10.197.0.3", "--rate", "400", "--seconds", "6"};
  for (const auto& id : ids) named.insert(named.end(), {"--id", id});
  // Under instance names of their own, so that each stream keeps its port.
  auto at = [&](const char* ip, const char* port, bool own) {
    auto args = named;
    args.insert(args.end(), {"--at", ip, "--port", port});
    if (own) args.push_back("--own");
    return args;
  };
  // Forged together, so that the loopback beacons find the pins due as well.
  std::string said_third;
  std::thread third_forger([&] { said_third = forge(seg.third, at("10.197.0.3", "40002", true)); });
  EXPECT_EQ(forge(seg.third, at("127.0.0.1", "40001", false)), "");
  third_forger.join();
  EXPECT_EQ(said_third, "");
  EXPECT_EQ(loopback.taken(), 0u);
  // 6 s of beacons: the first try, and at most one more per pinned id after its 5 s pause.
  EXPECT_GE(third.taken(), 1u);
  EXPECT_LE(third.taken(), 2u * ids.size());
  alpha.stop();
}

TEST(ForgedNetnsE2E, OneForgedBeaconLeavesAPinnedPeerPairedAndReachable) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.197.0.1"}, beta{"beta", seg.beta, "10.197.0.2"};
  for (Agent* a : {&alpha, &beta}) ASSERT_TRUE(a->start(seg.tools.path, true));
  // Alpha controls beta, and reaches it.
  ASSERT_TRUE(fleettest::pair(beta, alpha, true, seg.tools.path, seg.tools.scratch.path()));
  ASSERT_TRUE(listed_within(alpha, beta, 20s, "paired")) << alpha.process->err();

  // One beacon: beta's own instance, at the forger's address, on a port nothing listens on.
  ASSERT_EQ(forge(seg.third, {"--source", "10.197.0.3", "--own", "--id", beta.hex(), "--port", "40009"}), "");
  // Past a dial pass and the back-off's floor, beta is still paired, or paired again within
  // 10 s (a loaded machine may show the failed try at the forged address for a moment), and
  // answers.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(listed_within(alpha, beta, 10s, "paired")) << i << alpha.process->err();
  }
  const std::string status =
      alpha.page(fleettest::greeted(alpha, {"send:{\"type\":\"status\",\"id\":2,\"on\":\"" + beta.hex() + "\"}",
                                            "reply"}));
  EXPECT_NE(status.find("\"type\":\"status\""), std::string::npos) << status;
  for (Agent* a : {&alpha, &beta}) a->stop();
}

TEST(ForgedNetnsE2E, ABurstOfStrangersFromOneAddressHidesNoNewAgent) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.197.0.1"}, beta{"beta", seg.beta, "10.197.0.2"};
  ASSERT_TRUE(alpha.start(seg.tools.path, true));
  ASSERT_EQ(forge(seg.third, {"--source", "10.197.0.3", "--count", "600", "--rate", "1000"}), "");
  ASSERT_TRUE(beta.start(seg.tools.path, true));
  EXPECT_TRUE(listed_within(alpha, beta, 10s)) << alpha.process->err();
  for (Agent* a : {&alpha, &beta}) a->stop();
}

// What a stranger on the link does while a moved peer comes back.
struct Attack {
  bool held_gate;       // one host holds alpha's peer port with a silent connection from each of 64 addresses
  bool forged_beacons;  // beta's own instance announced at a dead address, ten times a second
  // Beta's own instance announced from each of this many addresses of the forger's, each
  // naming itself, `per_s` packets a second in all.
  int voices = 0;
  int per_s = 0;
  bool calls_blocked = false;  // beta's calls to alpha are refused (as behind a firewall)
};

// Beta's machine moves to another address and its agent restarts under `attack`: alpha shows
// beta paired again, and a status relayed to beta answers, soon after the restart (with beta on
// the default peer port and on one of its own, which the fallback to where it called from must
// be dialled at; on its own port beta was not back while forged beacons lasted, and under both
// it was not back on either port). With the gate held, the strangers' lane is full and beta's
// new address is not one where it proved itself. The figures are bench/forged_return.py's: the
// bound here leaves room for a loaded machine.
void moved_under(std::uint16_t beta_port, Attack attack) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.197.0.1"}, beta{"beta", seg.beta, "10.197.0.2"};
  beta.peer_port = beta_port;
  for (Agent* a : {&alpha, &beta}) ASSERT_TRUE(a->start(seg.tools.path, true));
  ASSERT_TRUE(fleettest::pair(beta, alpha, true, seg.tools.path, seg.tools.scratch.path()));
  ASSERT_TRUE(listed_within(alpha, beta, 20s, "paired")) << alpha.process->err();

  beta.stop();
  ASSERT_TRUE(unpaired_within(alpha, beta, 20s)) << alpha.process->err();
  ASSERT_EQ(seg.spaces.readdress(seg.beta, "fb", "10.197.0.2", "10.197.0.4"), "");
  beta.address = "10.197.0.4";
  std::unique_ptr<Churner> holder;
  if (attack.held_gate) {
    std::string why;
    const std::string host = seg.spaces.add("fg", why);
    ASSERT_FALSE(host.empty()) << why;
    ASSERT_EQ(seg.spaces.attach(host, "10.197.0.5", seg.hub, "fg"), "");
    const std::string link = "cv" + std::to_string(::getpid() % 1000000) + "fgn";
    std::vector<std::string> sources;
    for (int i = 100; i < 164; ++i) {
      sources.push_back("10.197.0." + std::to_string(i));
      ASSERT_EQ(fleettest::ip({"-n", host, "addr", "add", sources.back() + "/24", "dev", link}), "");
    }
    holder = std::make_unique<Churner>(host, "10.197.0.1", alpha.peer_port, sources);
    ASSERT_TRUE(holder->ok());
  }
  if (attack.calls_blocked) {
    ASSERT_EQ(fleettest::ip({"-n", seg.beta, "rule", "add", "to", "10.197.0.1", "ipproto", "tcp", "dport", "34334",
                             "prohibit"}),
              "");
  }
  std::vector<std::string> forged;
  if (attack.forged_beacons)
    forged = {"--source", "10.197.0.3", "--at", "10.197.0.99", "--port", "40009", "--rate", "10"};
  if (attack.voices > 0) {
    const std::string link = "cv" + std::to_string(::getpid() % 1000000) + "ffn";
    for (int i = 0; i < attack.voices; ++i) {
      const std::string voice = "10.197.0." + std::to_string(170 + i);
      ASSERT_EQ(fleettest::ip({"-n", seg.third, "addr", "add", voice + "/24", "dev", link}), "");
      forged.insert(forged.end(), {"--source", voice});
    }
    forged.insert(forged.end(), {"--rate", std::to_string(attack.per_s)});
  }
  std::string said;
  std::thread forger;
  if (!forged.empty()) {
    forged.insert(forged.end(), {"--own", "--id", beta.hex(), "--seconds", "35"});
    forger = std::thread([&] { said = forge(seg.third, forged); });
  }
  std::this_thread::sleep_for(2s);  // the gate full, and what alpha holds of beta's instance the forger's
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_TRUE(beta.start(seg.tools.path, true));
  bool back = false;
  while (!back && seconds_since(restarted) < 30) {
    back = pairing_of(list_nodes(alpha), beta) == "paired" && status_answers(alpha, beta);
    if (!back) std::this_thread::sleep_for(500ms);
  }
  const double took = seconds_since(restarted);
  if (forger.joinable()) forger.join();
  const std::size_t reopened = holder ? holder->reopened() : 0;
  holder.reset();
  EXPECT_EQ(said, "");
  std::string phase = std::string(attack.held_gate ? "a held gate" : "") +
                     (attack.held_gate && attack.forged_beacons ? " and " : "") +
                     (attack.forged_beacons ? "forged beacons" : "");
  if (attack.voices > 0)
    phase = "its calls blocked, its instance announced from " + std::to_string(attack.voices) +
            " addresses naming each at " + std::to_string(attack.per_s) + " packets/s";
  EXPECT_TRUE(back) << "beta on port " << beta_port << " not back under " << phase
                    << " within 30 s: " << alpha.process->err();
  std::cout << "[ FIGURE   ] moved peer on port " << beta_port << " under " << phase << ": paired and answering "
            << took << " s after its restart";
  if (attack.held_gate) std::cout << " (the holder opened " << reopened << " connections again)";
  std::cout << "\n";
  for (Agent* a : {&alpha, &beta}) a->stop();
}

TEST(ForgedNetnsE2E, AMovedPeerOnTheDefaultPortIsBackUnderForgedBeaconsForItsInstance) {
  moved_under(34334, {.held_gate = false, .forged_beacons = true});
}

TEST(ForgedNetnsE2E, AMovedPeerOnAPortOfItsOwnIsBackUnderForgedBeaconsForItsInstance) {
  moved_under(40123, {.held_gate = false, .forged_beacons = true});
}

TEST(ForgedNetnsE2E, AMovedPeerOnTheDefaultPortIsBackUnderAHeldGateAndForgedBeacons) {
  moved_under(34334, {.held_gate = true, .forged_beacons = true});
}

TEST(ForgedNetnsE2E, AMovedPeerOnAPortOfItsOwnIsBackUnderAHeldGateAndForgedBeacons) {
  moved_under(40123, {.held_gate = true, .forged_beacons = true});
}

// Each forged announcement comes from an address it names, as the peer's own does: the peer's,
// from an address new to alpha, is kept beside them all and dialled within a pass or two
// (before, three forgeries pushed it out within moments and it was not back within 30 s).
TEST(ForgedNetnsE2E, AMovedPeerWhoseCallsAreBlockedIsBackUnderItsInstanceAnnouncedFromTenAddresses) {
  moved_under(34334, {.held_gate = false, .forged_beacons = false, .voices = 10, .per_s = 10, .calls_blocked = true});
}

TEST(ForgedNetnsE2E, AMovedPeerWhoseCallsAreBlockedIsBackUnderItsInstanceAnnouncedFromFiftyAddresses) {
  moved_under(34334, {.held_gate = false, .forged_beacons = false, .voices = 50, .per_s = 100, .calls_blocked = true});
}

// Alpha pins 63 machines that are off, and beta, whose calls to alpha are blocked (as behind a
// firewall); a forger announces the 63 at a dead address, 1,000 times a second. Beta, back
// from 40 s away, is dialled on its own sighting within moments, not at the end of its pause
// (35 s on): the flood's peers take the budget of early tries only in their turn.
TEST(ForgedNetnsE2E, AReturningPeerIsDialledSoonUnderBeaconsNamingSixtyThreeOtherPins) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.197.0.1"}, beta{"beta", seg.beta, "10.197.0.2"};
  for (Agent* a : {&alpha, &beta}) ASSERT_TRUE(a->start(seg.tools.path, true));
  ASSERT_TRUE(fleettest::pair(beta, alpha, false, seg.tools.path, seg.tools.scratch.path()));
  ASSERT_TRUE(listed_within(alpha, beta, 20s, "paired")) << alpha.process->err();
  ASSERT_EQ(fleettest::ip({"-n", seg.beta, "rule", "add", "to", "10.197.0.1", "ipproto", "tcp", "dport", "34334",
                           "prohibit"}),
            "");
  std::mt19937_64 random(::getpid());
  auto pins = identity::PinStore::in(alpha.config());
  std::vector<std::string> flood{"--source", "10.197.0.3", "--own", "--at", "10.197.0.99", "--rate", "1000",
                                 "--seconds", "54"};
  for (int i = 0; i < 63; ++i) {
    fleet::NodeId::Bytes b;
    for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
    const auto id = fleet::NodeId::from_bytes(b);
    ASSERT_TRUE(pins.add(identity::Pin{id, std::string(64, 'b'), fleet::DisplayName("off"), 1, std::nullopt}).ok());
    flood.insert(flood.end(), {"--id", id.to_string()});
  }
  std::string said;
  std::thread forger([&] { said = forge(seg.third, flood); });
  ASSERT_EQ(seg.spaces.cut(seg.hub, "fb"), "");
  const auto cut = std::chrono::steady_clock::now();
  EXPECT_TRUE(unpaired_within(alpha, beta, 20s)) << alpha.process->err();
  std::this_thread::sleep_for(40s - (std::chrono::steady_clock::now() - cut));
  ASSERT_EQ(seg.spaces.plug(seg.hub, "fb"), "");
  const auto plugged = std::chrono::steady_clock::now();
  const bool back = listed_within(alpha, beta, 12s, "paired");
  const double took = seconds_since(plugged);
  forger.join();
  EXPECT_EQ(said, "");
  EXPECT_TRUE(back) << alpha.process->err();
  std::cout << "[ FIGURE   ] returning peer under a flood naming 63 other pins: paired " << took
            << " s after its cable is back\n";
  for (Agent* a : {&alpha, &beta}) a->stop();
}

// A forger announces made-up instances whose text names beta (a genuine agent alpha has not
// paired with) at beta's true address, with four more made-up instances from the same address:
// from its own address at 5 and 20 packets a second, then as if from beta's (a raw socket) at
// 5, 25 and 100. Alpha lists beta in at least 90 % of its samples, and at once after the
// attack. (Forged from beta's address, beta was listed in 0 of 40 samples at 5 packets/s.)
TEST(ForgedNetnsE2E, ClaimsFromAStrangersAddressOrForgedFromTheAgentsOwnDoNotHideAGenuineAgent) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.197.0.1"}, beta{"beta", seg.beta, "10.197.0.2"};
  for (Agent* a : {&alpha, &beta}) ASSERT_TRUE(a->start(seg.tools.path, true));
  ASSERT_TRUE(listed_within(alpha, beta, 20s)) << alpha.process->err();
  const struct {
    int rate;
    bool from_beta;
  } attacks[] = {{5, false}, {20, false}, {5, true}, {25, true}, {100, true}};
  for (const auto& attack : attacks) {
    std::vector<std::string> from{"--source", "10.197.0.3"};
    if (attack.from_beta) from.insert(from.end(), {"--spoof", "10.197.0.2"});
    auto forging = [&](std::vector<std::string> args, double rate) {
      args.insert(args.begin(), from.begin(), from.end());
      args.insert(args.end(), {"--rate", std::to_string(rate), "--seconds", "12"});
      return forge(seg.third, args);
    };
    std::string said_claim, said_others;
    std::thread claims([&] { said_claim = forging({"--id", beta.hex(), "--at", "10.197.0.2"}, attack.rate / 5.0); });
    std::thread others([&] { said_others = forging({"--count", "4"}, attack.rate * 4 / 5.0); });
    std::this_thread::sleep_for(1s);
    int samples = 0, shown = 0;
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 10) {
      ++samples;
      shown += pairing_of(list_nodes(alpha), beta).empty() ? 0 : 1;
      std::this_thread::sleep_for(250ms);
    }
    claims.join();
    others.join();
    const std::string what =
        std::to_string(attack.rate) + " packets/s from " + (attack.from_beta ? "beta's" : "its own");
    EXPECT_EQ(said_claim + said_others, "");
    EXPECT_GE(shown * 10, samples * 9) << what << ": " << shown << " of " << samples;
    EXPECT_FALSE(pairing_of(list_nodes(alpha), beta).empty()) << "after " << what;
    std::cout << "[ FIGURE   ] hide attack at " << what << " address: beta listed in " << shown << " of " << samples
              << " samples\n";
  }
  for (Agent* a : {&alpha, &beta}) a->stop();
}

}  // namespace
