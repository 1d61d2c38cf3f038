// A machine whose addresses change under its running agent: real agents in network namespaces
// on one segment (a bridge in a namespace of its own), and a python-zeroconf browser in a third
// namespace holding what it heard of the agent. When the agent's address changes, its paired
// peer lists it at the new one and reaches it there, its own row lists the new one, and the
// browser's cache drops the old one; an agent started before its machine had an address is
// found once the address comes. Needs root (skipped otherwise).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/discovery/beacon.hpp"
#include "agent_fleet.hpp"
#include "core/io/process.hpp"
#include "fleet_page.hpp"
#include "namespaces.hpp"
#include "segment.hpp"

namespace {

using namespace std::chrono_literals;
using fleettest::Agent;
using fleettest::lists_address;
using fleettest::list_nodes;
using fleettest::pairing_of;
using fleettest::row_of;
using fleettest::seconds_since;
using fleettest::status_answers;

// Everything follows within this of the change. The goal is a third of it, and the figures
// printed tell against it; each look runs a page client, which a machine busy with other
// tests slows by seconds, and a timed assertion would fail there.
constexpr auto kWithin = 30s;

// Alpha, beta and gamma (the browser's machine, the third) on one segment: 10.187.0.1, .2 and .3.
struct Segment : fleettest::Segment {
  Segment() : fleettest::Segment('m', 'g', "10.187.0") {}
};

// tests/data/discovery/zeroconf_follow.py on gamma, following beta's instance: it holds beta
// at `old` (any address when "-"), then, from `go`, waits up to kWithin for its cache to hold
// beta at `now` alone.
class Browser {
 public:
  // Its files in `scratch` are named after `tag`, so that two may run at once.
  Browser(const std::string& netns, const Agent& beta, const std::string& old, const std::string& now,
          const std::filesystem::path& scratch, const std::string& tag = "browser")
      : ready_(scratch / (tag + "-ready")), go_(scratch / (tag + "-go")) {
    const std::string instance = discovery::instance_name(beta.id.node_id()) + "." + discovery::kServiceType;
    const std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", netns, "/usr/bin/python3",
                                        CORVANECTL_TEST_DATA "/discovery/zeroconf_follow.py", instance, old, now,
                                        ready_.string(), go_.string(),
                                        std::to_string(std::chrono::seconds(kWithin).count())};
    runner_ = std::thread([this, argv] {
      io::process::StdProcessRunner runner;
      auto r = runner.run_within(argv, std::chrono::seconds(90));
      said_ = !r ? r.error().alternate() : r->stdout + r->stderr;
    });
  }
  ~Browser() { result(); }

  // Whether it holds beta as it should before the change, within 20 s.
  bool ready() const {
    for (int i = 0; i < 200 && !std::filesystem::exists(ready_); ++i) std::this_thread::sleep_for(100ms);
    return std::filesystem::exists(ready_);
  }
  void go() const { std::ofstream(go_) << "go\n"; }
  // What it printed: "resolved ADDRESS after SECONDS" when its cache followed.
  const std::string& result() {
    if (runner_.joinable()) runner_.join();
    return said_;
  }

 private:
  std::filesystem::path ready_, go_;
  std::thread runner_;
  std::string said_;
};

// What has followed the change, and when (seconds after it; negative: not yet).
struct Followed {
  double peer_lists = -1, own_row = -1, answers = -1;
  int asked = 0;  // status requests relayed before one answered
  bool all() const { return peer_lists >= 0 && own_row >= 0 && answers >= 0; }
};

// Polls, until all of it has followed or kWithin has passed: `alpha` lists `beta` paired at
// `now` (and, when `old` is not empty, no longer at `old`), a status relayed to beta answers,
// and beta's own row lists `now` (and not `old`). With `any_pairing`, any row of alpha's will do.
Followed follow(const Agent& alpha, const Agent& beta, const std::string& old, const std::string& now,
                std::chrono::steady_clock::time_point changed, bool any_pairing = false) {
  Followed f;
  // Each look runs a page client, which takes a while on a loaded machine: what has followed
  // is looked at no more.
  while (!f.all() && seconds_since(changed) < std::chrono::seconds(kWithin).count()) {
    if (f.own_row < 0) {
      const std::string own = row_of(list_nodes(beta), beta);
      if (lists_address(own, now) && (old.empty() || !lists_address(own, old))) f.own_row = seconds_since(changed);
    }
    if (f.peer_lists < 0) {
      const std::string row = row_of(list_nodes(alpha), beta);
      const bool listed = any_pairing ? !row.empty() : pairing_of(row, beta) == "paired";
      if (listed && lists_address(row, now) && (old.empty() || !lists_address(row, old)))
        f.peer_lists = seconds_since(changed);
    }
    if (f.answers < 0 && any_pairing) f.answers = seconds_since(changed);
    if (f.answers < 0 && f.peer_lists >= 0) {
      ++f.asked;
      if (status_answers(alpha, beta)) f.answers = seconds_since(changed);
    }
    if (!f.all()) std::this_thread::sleep_for(100ms);
  }
  return f;
}

// Alpha and beta started, beta with `port` as its peer port, and paired.
void start_paired(const Segment& seg, Agent& alpha, Agent& beta, std::uint16_t port) {
  beta.peer_port = port;
  for (Agent* a : {&alpha, &beta}) ASSERT_TRUE(a->start(seg.tools.path, true));
  ASSERT_TRUE(fleettest::pair(beta, alpha, true, seg.tools.path, seg.tools.scratch.path()));
}

// Beta's address changes under its running agent (10.187.0.2 removed, 10.187.0.22 added), with
// beta on `port`: alpha lists it paired at the new address and a status relayed there answers,
// its own row lists the new address, and gamma's browser drops the old one, each within kWithin.
void moved_while_running(std::uint16_t port) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.187.0.1"}, beta{"beta", seg.beta, "10.187.0.2"};
  start_paired(seg, alpha, beta, port);
  if (::testing::Test::HasFatalFailure()) return;
  bool paired = false;
  for (int i = 0; i < 100 && !paired; ++i) {
    paired = pairing_of(row_of(list_nodes(alpha), beta), beta) == "paired";
    if (!paired) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(paired) << alpha.process->err();
  Browser browser(seg.third, beta, "10.187.0.2", "10.187.0.22", seg.tools.scratch.path());
  ASSERT_TRUE(browser.ready()) << browser.result();

  ASSERT_EQ(seg.spaces.readdress(seg.beta, "mb", "10.187.0.2", "10.187.0.22"), "");
  const auto changed = std::chrono::steady_clock::now();
  browser.go();
  beta.address = "10.187.0.22";
  const Followed f = follow(alpha, beta, "10.187.0.2", "10.187.0.22", changed);
  const std::string resolved = browser.result();
  EXPECT_GE(f.peer_lists, 0) << "alpha does not list beta paired at its new address: " << list_nodes(alpha) << "\n"
                             << alpha.process->err();
  EXPECT_GE(f.answers, 0) << "a status relayed to beta is not answered";
  // Asked as soon as alpha lists beta at its new address, before its dialler has reached it
  // there: the request finds beta where it is announced when its old address is gone.
  EXPECT_EQ(f.asked, 1) << "the first status relayed after the move failed";
  EXPECT_GE(f.own_row, 0) << "beta's own row: " << row_of(list_nodes(beta), beta);
  EXPECT_EQ(resolved.rfind("resolved 10.187.0.22 after", 0), 0u) << resolved << beta.process->err();
  std::cout << "[ FIGURE   ] moved on port " << port << ": alpha lists it paired at the new address after "
            << f.peer_lists << " s, a relayed status answers after " << f.answers << " s, its own row after "
            << f.own_row << " s; the browser " << resolved;
  for (Agent* a : {&alpha, &beta}) a->stop();
}

TEST(MovingNetnsE2E, AnAddressChangedUnderARunningAgentIsFollowedOnTheDefaultPort) { moved_while_running(34334); }

TEST(MovingNetnsE2E, AnAddressChangedUnderARunningAgentIsFollowedOnAPortOfItsOwn) { moved_while_running(40124); }

// A status asked through alpha the moment beta's address changes, before beta says goodbye at
// the old address and announces the new one: the request dialling the old address takes up
// the new one once beta is announced there, and is answered.
void asked_at_the_move(std::uint16_t port) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent alpha{"alpha", seg.alpha, "10.187.0.1"}, beta{"beta", seg.beta, "10.187.0.2"};
  start_paired(seg, alpha, beta, port);
  if (::testing::Test::HasFatalFailure()) return;
  bool answers = false;
  for (int i = 0; i < 100 && !answers; ++i) {
    answers = pairing_of(list_nodes(alpha), beta) == "paired" && status_answers(alpha, beta);
    if (!answers) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answers) << alpha.process->err();

  ASSERT_EQ(seg.spaces.readdress(seg.beta, "mb", "10.187.0.2", "10.187.0.22"), "");
  const auto changed = std::chrono::steady_clock::now();
  EXPECT_TRUE(status_answers(alpha, beta)) << "the status asked at the move failed after " << seconds_since(changed)
                                           << " s\n" << alpha.process->err();
  std::cout << "[ FIGURE   ] asked at the move on port " << port << ": answered " << seconds_since(changed)
            << " s after the change\n";
  for (Agent* a : {&alpha, &beta}) a->stop();
}

TEST(MovingNetnsE2E, AStatusAskedTheMomentTheAddressChangesIsAnsweredOnTheDefaultPort) { asked_at_the_move(34334); }

TEST(MovingNetnsE2E, AStatusAskedTheMomentTheAddressChangesIsAnsweredOnAPortOfItsOwn) { asked_at_the_move(40124); }

// Beta starts before its machine has an IPv4 address, says that discovery waits for a network
// (not that it is unavailable), and once the address comes it is found: gamma's browser
// resolves it, alpha lists it, and its own row lists the address, each within kWithin.
TEST(MovingNetnsE2E, AnAgentStartedBeforeItsAddressIsFoundOnceTheAddressComes) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  ASSERT_EQ(fleettest::ip({"-n", seg.beta, "addr", "del", "10.187.0.2/24", "dev", seg.link('b')}), "");
  Agent alpha{"alpha", seg.alpha, "10.187.0.1"}, beta{"beta", seg.beta, "10.187.0.2"};
  for (Agent* a : {&beta, &alpha}) ASSERT_TRUE(a->start(seg.tools.path, true));
  EXPECT_TRUE(beta.process->wait_for_err("no network yet: discovery will begin when this machine joins one\n")) << beta.process->err();
  EXPECT_EQ(beta.process->err().find("discovery unavailable"), std::string::npos) << beta.process->err();
  Browser browser(seg.third, beta, "-", "10.187.0.2", seg.tools.scratch.path());
  ASSERT_TRUE(browser.ready()) << browser.result();
  std::this_thread::sleep_for(2s);  // beta's discovery has had its start, with no network

  ASSERT_EQ(fleettest::ip({"-n", seg.beta, "addr", "add", "10.187.0.2/24", "dev", seg.link('b')}), "");
  const auto came = std::chrono::steady_clock::now();
  browser.go();
  const Followed f = follow(alpha, beta, "", "10.187.0.2", came, true);
  const std::string resolved = browser.result();
  EXPECT_GE(f.peer_lists, 0) << "alpha does not list beta: " << list_nodes(alpha) << "\n" << beta.process->err();
  EXPECT_GE(f.own_row, 0) << "beta's own row: " << row_of(list_nodes(beta), beta);
  EXPECT_EQ(resolved.rfind("resolved 10.187.0.2 after", 0), 0u) << resolved << beta.process->err();
  std::cout << "[ FIGURE   ] started before its address: alpha lists it after " << f.peer_lists
            << " s, its own row after " << f.own_row << " s; the browser " << resolved;
  for (Agent* a : {&alpha, &beta}) a->stop();
}

// Beta's cable is pulled (its interface stays up, without carrier: the bridge's end of it goes
// down), its address changes while it is out (10.187.0.2 to 10.187.0.22, as a machine moved to
// another switch port that hands out another lease), and the cable goes back in. Nothing tells
// of an address when the carrier returns: the carrier's news alone must have beta look at its
// addresses again. Its own row lists the new address alone, and on gamma the browser that held
// it at the old address and one started after the replug (whose questions beta's answers must
// carry the A record for) resolve it to the new one alone, each within kWithin.
TEST(MovingNetnsE2E, AnAddressChangedWhileTheCableWasOutIsAnnouncedOnceItIsBackIn) {
  Segment seg;
  if (!seg.skip.empty()) GTEST_SKIP() << seg.skip;
  Agent beta{"beta", seg.beta, "10.187.0.2"};
  ASSERT_TRUE(beta.start(seg.tools.path, true));
  Browser running(seg.third, beta, "10.187.0.2", "10.187.0.22", seg.tools.scratch.path(), "running");
  ASSERT_TRUE(running.ready()) << running.result();

  ASSERT_EQ(seg.spaces.cut(seg.hub, "mb"), "");
  bool out = false;
  for (int i = 0; i < 100 && !out; ++i) {
    io::process::StdProcessRunner runner;
    auto shown = runner.run_within({"/usr/sbin/ip", "-n", seg.beta, "-o", "link", "show", seg.link('b')}, 10s);
    out = shown && shown->stdout.find("NO-CARRIER") != std::string::npos && shown->stdout.find(",UP") != std::string::npos;
    if (!out) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(out) << "beta's link is not up without carrier";
  ASSERT_EQ(seg.spaces.readdress(seg.beta, "mb", "10.187.0.2", "10.187.0.22"), "");
  // Beta has heard of the change while it cannot carry it: its own row lists no address.
  double emptied = -1;
  const auto moved = std::chrono::steady_clock::now();
  while (emptied < 0 && seconds_since(moved) < 10) {
    const std::string own = row_of(list_nodes(beta), beta);
    if (!own.empty() && !lists_address(own, "10.187.0.2") && !lists_address(own, "10.187.0.22")) emptied = seconds_since(moved);
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(emptied, 0) << "beta's own row while its cable is out: " << row_of(list_nodes(beta), beta);

  ASSERT_EQ(seg.spaces.plug(seg.hub, "mb"), "");
  const auto plugged = std::chrono::steady_clock::now();
  running.go();
  beta.address = "10.187.0.22";
  double own_row = -1;
  while (own_row < 0 && seconds_since(plugged) < std::chrono::seconds(kWithin).count()) {
    const std::string own = row_of(list_nodes(beta), beta);
    if (lists_address(own, "10.187.0.22") && !lists_address(own, "10.187.0.2")) own_row = seconds_since(plugged);
    else std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(own_row, 0) << "beta's own row: " << row_of(list_nodes(beta), beta) << beta.process->err();
  Browser fresh(seg.third, beta, "-", "10.187.0.22", seg.tools.scratch.path(), "fresh");
  const double started = seconds_since(plugged);
  ASSERT_TRUE(fresh.ready()) << fresh.result();
  fresh.go();
  std::string held = running.result(), found = fresh.result();
  for (std::string* said : {&held, &found})
    while (!said->empty() && said->back() == '\n') said->pop_back();
  EXPECT_EQ(held.rfind("resolved 10.187.0.22 after", 0), 0u) << "the running browser: " << held << beta.process->err();
  EXPECT_EQ(found.rfind("resolved 10.187.0.22 after", 0), 0u) << "the fresh browser: " << found << beta.process->err();
  std::cout << "[ FIGURE   ] moved while the cable was out (goal 10 s after the replug): its own row after "
            << own_row << " s; the running browser " << held << "; a browser started " << started
            << " s after the replug " << found << "\n";
  beta.stop();
}

}  // namespace
