// A host on the link holding an agent's peer port by churn: a connection from each of 128
// addresses of its own, each opening with a replayed TLS ClientHello (or with nothing) and
// stalling, opened again as soon as the agent closes it. The agent runs with a service's usual
// descriptor limit of 1,024. A pinned peer is served each time all the same, from a new
// address and then from where it proved itself, a machine joins with a valid code, and the
// agent's descriptors stay within what the gate on its port holds. Needs root (skipped
// otherwise).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../discovery/netns.hpp"
#include "agent/identity/pins.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent_fleet.hpp"
#include "churn.hpp"
#include "namespaces.hpp"

namespace {

using namespace std::chrono_literals;

// Alpha, beta and a joining machine on one segment, and the churning host: 10.198.0.1, .2, .6
// and .5, with .100 to .227 besides.
struct ChurnedSegment {
  fleettest::Namespaces spaces;
  std::string alpha, beta, joiner, host, hub, skip;
  std::vector<std::string> sources;
  fleettest::Tools tools;

  ChurnedSegment() {
    if (::geteuid() != 0) {
      skip = "network namespaces need root";
      return;
    }
    std::string why;
    alpha = spaces.add("ca", why);
    if (alpha.empty()) {
      skip = "cannot make a network namespace here: " + why;
      return;
    }
    beta = spaces.add("cb", why);
    joiner = spaces.add("cj", why);
    host = spaces.add("cc", why);
    hub = spaces.add("ch", why);
    EXPECT_FALSE(beta.empty() || joiner.empty() || host.empty() || hub.empty()) << why;
    EXPECT_EQ(spaces.bridge(hub), "");
    EXPECT_EQ(spaces.attach(alpha, "10.198.0.1", hub, "ca"), "");
    EXPECT_EQ(spaces.attach(beta, "10.198.0.2", hub, "cb"), "");
    EXPECT_EQ(spaces.attach(joiner, "10.198.0.6", hub, "cj"), "");
    EXPECT_EQ(spaces.attach(host, "10.198.0.5", hub, "cc"), "");
    const std::string link = "cv" + std::to_string(::getpid() % 1000000) + "ccn";
    for (int i = 100; i < 228; ++i) {
      sources.push_back("10.198.0." + std::to_string(i));
      EXPECT_EQ(fleettest::ip({"-n", host, "addr", "add", sources.back() + "/24", "dev", link}), "");
    }
  }
};

// Why `caller`, from inside its namespace, did not reach `callee` over the pinned channel and
// exchange introductions; nothing when it did. Each step gets three times what a second
// allows it: the goal of a second is bench/peer_churn.sh's, on a release build; here the
// agent carries the sanitizers and shares the cores with other tests, and the fault this
// guards against (the pinned peer closed at once, or never answered) is missed all the same.
std::string pinned_call(const fleettest::Agent& caller, const fleettest::Agent& callee) {
  std::string why;
  testsupport::NetnsPair::run_in(caller.netns, [&] {
    // Read here, so that the handshake finds the pins without touching the disk.
    const auto pins = identity::PinStore::in(caller.config());
    if (auto read = pins.load(); !read.ok()) {
      why = base::report(read.error());
      return;
    }
    runtime::Runtime rt(1);
    const peer::link::Deadlines limits{.connect = 900ms, .handshake = 2100ms, .hello = 3s};
    const peer::link::tcp::endpoint at(boost::asio::ip::make_address(callee.address), callee.peer_port);
    {  // the link goes before the runtime it lives on
      auto link = rt.block_on(
          peer::link::dial(pins, at, caller.id, callee.id.node_id(), *runtime::std_clock(), limits));
      if (!link.ok()) {
        why = base::report(link.error());
      } else {
        peer::link::SelfIntro intro;
        intro.name = caller.name;
        auto got = rt.block_on(peer::link::introduce(**link, at, intro, {}, *runtime::std_clock(), limits));
        if (!got.ok()) why = base::report(got.error());
      }
    }
    rt.shutdown();
  });
  return why;
}

TEST(ChurnNetnsE2E, APinnedPeerAndAJoinGetThroughChurnFromManyAddressesUnderADescriptorLimitOf1024) {
  ChurnedSegment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  fleettest::Agent alpha{"alpha", seg.alpha, "10.198.0.1"}, beta{"beta", seg.beta, "10.198.0.2"};
  ASSERT_TRUE(alpha.start(seg.tools.path));
  const pid_t pid = alpha.process->pid();
  ASSERT_EQ(testsupport::read_file("/proc/" + std::to_string(pid) + "/comm"), "corvanectl\n");
  const rlimit limit{1024, 1024};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  ASSERT_TRUE(fleettest::pair(alpha, beta, false, seg.tools.path, seg.tools.scratch.path()));
  ASSERT_EQ(pinned_call(beta, alpha), "");

  struct Phase {
    std::string what, opening, beta_moves_to;
  };
  const Phase phases[] = {{"ClientHello churn", fleettest::client_hello(), "10.198.0.3"},
                          {"silent churn", "", "10.198.0.4"}};
  std::string beta_at = beta.address;
  int joined = 0;
  for (const Phase& phase : phases) {
    const std::size_t before = testsupport::descriptors(pid), rss_before = testsupport::resident_kb(pid);
    std::atomic<std::size_t> most{0}, most_rss{0};
    std::atomic<bool> done{false};
    int served = 0, tries = 0;
    std::string missed;  // why each call that was not served failed
    std::size_t reopened = 0;
    {
      fleettest::Churner churn(seg.host, alpha.address, alpha.peer_port, seg.sources, phase.opening);
      ASSERT_TRUE(churn.ok()) << phase.what;
      std::thread sampler([&] {
        while (!done) {
          most = std::max(most.load(), testsupport::descriptors(pid));
          most_rss = std::max(most_rss.load(), testsupport::resident_kb(pid));
          std::this_thread::sleep_for(10ms);
        }
      });
      std::this_thread::sleep_for(2s);  // the lane held
      // Beta moved since alpha last heard from it: its first call comes from an address where
      // it never proved itself.
      EXPECT_EQ(seg.spaces.readdress(seg.beta, "cb", beta_at, phase.beta_moves_to), "");
      beta_at = phase.beta_moves_to;
      for (; tries < 10; ++tries) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string why = pinned_call(beta, alpha);
        if (why.empty()) {
          ++served;
        } else {
          missed += fmt::format("\n  try {} after {} ms: {}", tries + 1,
                                (std::chrono::steady_clock::now() - t0) / 1ms, why);
        }
        std::this_thread::sleep_for(300ms);
      }
      // Two machines join through the held lane from one address, one after the other.
      for (const char* name : {"gamma", "delta"}) {
        fleettest::Agent machine{name + phase.what.substr(0, 1), seg.joiner, "10.198.0.6"};
        const bool in = fleettest::pair(alpha, machine, false, seg.tools.path, seg.tools.scratch.path());
        EXPECT_TRUE(in) << phase.what << ": " << name << " did not join";
        joined += in ? 1 : 0;
      }
      done = true;
      sampler.join();
      reopened = churn.reopened();
    }
    EXPECT_EQ(served, tries) << phase.what << ":" << missed << "\nalpha said:\n" << alpha.process->err();
    EXPECT_GE(reopened, seg.sources.size()) << phase.what << ": the churn stalled";
    // Each connection the gate holds, in either lane, is one descriptor for its task and one
    // for the gate; tasks of connections that gave way end at once.
    EXPECT_LE(most, before + 2 * (64 + 64)) << phase.what;
    std::cout << "[ FIGURE   ] " << phase.what << " from " << seg.sources.size() << " addresses: pinned peer served "
              << served << "/" << tries << ", " << reopened << " connections opened again, descriptors " << before
              << " -> at most " << most << ", RSS " << rss_before / 1024 << " -> at most " << most_rss / 1024
              << " MB\n";
  }
  EXPECT_EQ(joined, 4);
  alpha.stop();
}

}  // namespace
