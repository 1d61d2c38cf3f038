// What a stranger on the link can make of an agent with forged mDNS announcements: real agents
// in network namespaces on one segment (a bridge in a namespace of its own), and a forger in a
// third namespace sending made-up beacons from addresses of its own. Its beacons may add
// candidates and rows; they never aim the agent at loopback, never make it dial a named node
// more than once per pause, never cut a pinned peer off, and never hide a new agent. Needs root
// (skipped otherwise).

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../discovery/netns.hpp"
#include "agent_fleet.hpp"
#include "agent/identity/pins.hpp"
#include "core/io/process.hpp"
#include "namespaces.hpp"

namespace {

using namespace std::chrono_literals;
using fleettest::Agent;
using fleettest::Namespaces;

// A port in a namespace that closes each connection as it comes (a dial that fails fast is the
// dialler's busiest case), and counts them.
class Counter {
 public:
  Counter(const std::string& netns, const std::string& ip, std::uint16_t port) {
    testsupport::NetnsPair::run_in(netns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) closer_ = std::thread([this] {
      while (!stop_) {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          ::close(c);
          ++taken_;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Counter() {
    stop_ = true;
    if (closer_.joinable()) closer_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::size_t connections() const { return taken_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> taken_{0};
  std::thread closer_;
};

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

std::string list_nodes(const Agent& a) {
  return a.page(fleettest::greeted(a, {"send:{\"type\":\"list_nodes\",\"id\":1}", "reply"}));
}

// The `pairing` of `who`'s row in a `list_nodes` reply; "" when it has no row.
std::string pairing_of(const std::string& listing, const Agent& who) {
  const auto row = listing.find("\"id\":\"" + who.hex() + "\"");
  if (row == std::string::npos) return "";
  const auto start = listing.rfind('{', row);
  const auto key = listing.find("\"pairing\":\"", start);
  if (key == std::string::npos) return "";
  const auto from = key + 11;
  return listing.substr(from, listing.find('"', from) - from);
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

// Alpha, beta and the forger on one segment: 10.197.0.1, .2 and .3.
struct Segment {
  Namespaces spaces;
  std::string alpha, beta, forger, skip;
  fleettest::Tools tools;

  Segment() {
    if (::geteuid() != 0) {
      skip = "network namespaces need root";
      return;
    }
    std::string why;
    alpha = spaces.add("fa", why);
    if (alpha.empty()) {
      skip = "cannot make a network namespace here: " + why;
      return;
    }
    beta = spaces.add("fb", why);
    forger = spaces.add("ff", why);
    const std::string hub = spaces.add("fh", why);
    EXPECT_FALSE(beta.empty() || forger.empty() || hub.empty()) << why;
    EXPECT_EQ(spaces.bridge(hub), "");
    EXPECT_EQ(spaces.attach(alpha, "10.197.0.1", hub, "fa"), "");
    EXPECT_EQ(spaces.attach(beta, "10.197.0.2", hub, "fb"), "");
    EXPECT_EQ(spaces.attach(forger, "10.197.0.3", hub, "ff"), "");
  }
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
  Counter loopback(seg.alpha, "127.0.0.1", 40001), third(seg.forger, "10.197.0.3", 40002);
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
  std::thread third_forger([&] { said_third = forge(seg.forger, at("10.197.0.3", "40002", true)); });
  EXPECT_EQ(forge(seg.forger, at("127.0.0.1", "40001", false)), "");
  third_forger.join();
  EXPECT_EQ(said_third, "");
  EXPECT_EQ(loopback.connections(), 0u);
  // 6 s of beacons: the first try, and at most one more per pinned id after its 5 s pause.
  EXPECT_GE(third.connections(), 1u);
  EXPECT_LE(third.connections(), 2u * ids.size());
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
  ASSERT_EQ(forge(seg.forger, {"--source", "10.197.0.3", "--own", "--id", beta.hex(), "--port", "40009"}), "");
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
  ASSERT_EQ(forge(seg.forger, {"--source", "10.197.0.3", "--count", "600", "--rate", "1000"}), "");
  ASSERT_TRUE(beta.start(seg.tools.path, true));
  EXPECT_TRUE(listed_within(alpha, beta, 10s)) << alpha.process->err();
  for (Agent* a : {&alpha, &beta}) a->stop();
}

}  // namespace
