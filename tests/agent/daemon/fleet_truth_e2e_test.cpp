// What a page is told of a paired machine as it comes and goes, with real agents: one whose
// cable was out for longer than the dialler's longest pause is shown back on both ends within
// moments of its return (network namespaces joined by a bridge; needs root, skipped
// otherwise), and one that removed this machine is said to no longer trust it, on its row, in
// the control error and by `bench nodes`, not shown as a network fault (loopback).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/identity/pinning.hpp"
#include "agent_fleet.hpp"
#include "namespaces.hpp"

namespace {

using fleettest::Agent;
using fleettest::Namespaces;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The row of a machine other than the page's own, in a given pairing state.
std::string remote_row(const char* pairing) {
  return std::string("\"is_local\":false,\"pairing\":\"") + pairing + "\"";
}

// A page on `a` that watches the fleet until a frame holds `text`, started on a thread of its
// own; `ready` exists once it is subscribed, and `at` is when it saw the frame.
struct Watch {
  std::filesystem::path ready;
  std::string heard;
  Clock::time_point at{};
  std::thread page;

  Watch(const Agent& a, const std::filesystem::path& scratch, const std::string& text) {
    static int made = 0;
    ready = scratch / ("watching" + std::to_string(++made));
    page = std::thread([this, &a, text] {
      heard = a.page(fleettest::greeted(a, {"send:{\"type\":\"watch_fleet\",\"id\":1,\"vitals\":false}", "reply",
                                            "mark:" + ready.string(), "until:" + text}));
      at = Clock::now();
    });
  }
  ~Watch() {
    if (page.joinable()) page.join();
  }
  bool started() const {
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(ready);
  }
  Clock::time_point seen() {
    page.join();
    return at;
  }
};

// Whether `a`'s page lists `other` as paired, asked every half second for at most 30 s.
bool listed_paired(const Agent& a, const Agent& other) {
  for (int i = 0; i < 60; ++i) {
    auto listed = a.page(fleettest::greeted(a, {"send:{\"type\":\"list_nodes\",\"id\":1}", "reply"}));
    // The page's own row comes first, so the other's state follows its id.
    const auto row = listed.find("\"id\":\"" + other.hex() + "\"");
    if (row != std::string::npos && listed.find(remote_row("paired"), row) != std::string::npos) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

TEST(FleetTruthNetnsE2E, AMachineWhoseCableWasOutLongerThanTheLongestPauseIsShownBackOnBothEndsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces spaces;  // deleted last, after the agents in them have stopped
  std::string why;
  const std::string ns_alpha = spaces.add("ra", why);
  if (ns_alpha.empty()) GTEST_SKIP() << "cannot make a network namespace here: " << why;
  const std::string ns_beta = spaces.add("rb", why);
  ASSERT_FALSE(ns_beta.empty()) << why;
  const std::string hub = spaces.add("rh", why);
  ASSERT_FALSE(hub.empty()) << why;
  ASSERT_EQ(spaces.bridge(hub), "");
  ASSERT_EQ(spaces.attach(ns_alpha, "10.197.0.1", hub, "ra"), "");
  ASSERT_EQ(spaces.attach(ns_beta, "10.197.0.2", hub, "rb"), "");

  const fleettest::Tools tools;
  const std::string& path = tools.path;
  const std::filesystem::path& scratch = tools.scratch.path();
  Agent alpha{"alpha", ns_alpha, "10.197.0.1"}, beta{"beta", ns_beta, "10.197.0.2"};
  // Every pause as long as the longest: a failed peer is left alone for 30 s, each time.
  constexpr auto kPause = 30s;
  for (Agent* a : {&alpha, &beta}) {
    a->env["CORVANECTL_DIAL_PAUSES"] = "30,30";
    ASSERT_TRUE(a->start(path));
  }
  ASSERT_TRUE(fleettest::pair(alpha, beta, false, path, scratch));
  // Without discovery, alpha learns where beta is from its pin.
  ASSERT_TRUE(fleet::pinning::remember_address(identity::PinStore::in(alpha.config()), beta.id.node_id(), beta.address)
                  .ok());
  ASSERT_TRUE(listed_paired(alpha, beta)) << alpha.process->err();
  ASSERT_TRUE(listed_paired(beta, alpha)) << beta.process->err();

  // The cable between beta and the switch is pulled: each end fails its next dial and pauses.
  Clock::time_point lost;
  {
    Watch on_alpha(alpha, scratch, remote_row("unreachable")), on_beta(beta, scratch, remote_row("unreachable"));
    ASSERT_TRUE(on_alpha.started() && on_beta.started());
    ASSERT_EQ(spaces.cut(hub, "rb"), "");
    lost = std::max(on_alpha.seen(), on_beta.seen());
  }
  // Out for longer than a pause, and plugged back just after each end's second failure: both
  // ends then have a whole pause to wait before their own next dial.
  std::this_thread::sleep_until(lost + kPause + 6s);
  Watch on_alpha(alpha, scratch, remote_row("paired")), on_beta(beta, scratch, remote_row("paired"));
  ASSERT_TRUE(on_alpha.started() && on_beta.started());
  ASSERT_EQ(spaces.plug(hub, "rb"), "");
  const Clock::time_point plugged = Clock::now();
  const auto alpha_back = on_alpha.seen() - plugged, beta_back = on_beta.seen() - plugged;
  // The transcript's last frame: the page's greeting is long and says nothing here.
  auto last = [](const std::string& heard) { return heard.substr(std::min(heard.rfind("< "), heard.size())); };
  EXPECT_LT(alpha_back, 10s) << std::chrono::duration<double>(alpha_back).count() << " s\n" << last(on_alpha.heard);
  EXPECT_LT(beta_back, 10s) << std::chrono::duration<double>(beta_back).count() << " s\n" << last(on_beta.heard);
  EXPECT_NE(on_alpha.heard.find("\"id\":\"" + beta.hex() + "\""), std::string::npos) << on_alpha.heard;
  EXPECT_NE(on_beta.heard.find("\"id\":\"" + alpha.hex() + "\""), std::string::npos) << on_beta.heard;
  for (Agent* a : {&alpha, &beta}) a->stop();
}

TEST(FleetTruthE2E, AMachineThatRemovedThisOneIsSaidToNoLongerTrustItOnEveryPath) {
  const fleettest::Tools tools;
  const std::string& path = tools.path;
  const std::filesystem::path& scratch = tools.scratch.path();
  Agent alpha{"alpha"}, beta{"beta"};
  for (Agent* a : {&alpha, &beta}) ASSERT_TRUE(a->start(path));
  ASSERT_TRUE(fleettest::pair(beta, alpha, true, path, scratch));
  // Loopback agents cannot share the standard port: alpha is told where beta listens.
  const auto alpha_pins = identity::PinStore::in(alpha.config());
  ASSERT_TRUE(fleet::pinning::remember_address(alpha_pins, beta.id.node_id(), beta.peer_target()).ok());
  ASSERT_TRUE(listed_paired(alpha, beta)) << alpha.process->err();
  auto pinned = alpha_pins.load();
  ASSERT_TRUE(pinned.ok());
  const std::string lost_trust =
      pinned->at(beta.id.node_id()).name.str() + " no longer trusts this machine (it may have removed it); pair again";

  // Beta removes alpha. Alpha's page hears it from the dialler's next try.
  Watch told(alpha, scratch, "no longer trusts this machine");
  ASSERT_TRUE(told.started());
  {
    testsupport::AgentProcess removing({"peer", "remove", alpha.hex()}, testsupport::agent_env(beta.dir.path(), path),
                                       scratch);
    ASSERT_EQ(removing.wait_exit(), std::optional<int>(0)) << removing.err();
  }
  told.seen();
  EXPECT_NE(told.heard.find("\"id\":\"" + beta.hex() + "\""), std::string::npos) << told.heard;
  EXPECT_NE(told.heard.find(remote_row("unreachable")), std::string::npos) << told.heard;
  EXPECT_NE(told.heard.find("\"launchability\":{\"can_launch\":false,\"reason\":\"" + lost_trust + "\"}"),
            std::string::npos)
      << told.heard;

  // A control request says the same, not that the network failed.
  const std::string status =
      alpha.page(fleettest::greeted(alpha, {"send:{\"type\":\"status\",\"id\":1,\"on\":\"" + beta.hex() + "\"}", "reply"}));
  EXPECT_NE(status.find("{\"code\":\"not_routable\",\"node\":\"" + beta.hex() + "\",\"reason\":\"" + lost_trust + "\"}"),
            std::string::npos)
      << status;

  // And so does bench, still as not paired.
  testsupport::AgentProcess bench({"bench", "nodes", beta.peer_target()}, testsupport::agent_env(alpha.dir.path(), path),
                                  scratch);
  EXPECT_EQ(bench.wait_exit(), std::optional<int>(3)) << bench.err();
  EXPECT_NE(bench.out().find(beta.peer_target() + "  ERROR not_paired: " + lost_trust + "\n"), std::string::npos)
      << bench.out() << bench.err();
  for (Agent* a : {&alpha, &beta}) a->stop();
}

}  // namespace
