// The cluster driver's ceremonies over a fake fleet, rank host and rank transport: who is
// asked what, in which order, and what the page is told.

#include <gtest/gtest.h>

#include "driver_fixture.hpp"

namespace {

using namespace drivertest;
using msg::fleet::RankStarted;
using Strings = std::vector<std::string>;

// B comes first although A is the head, so the list order differs from the rank order. With head
// `nid(1)` the ranks come out as A = 0, B = 1, C = 2, which shows that the driver orders them
// itself.
const std::vector<NodeId> kABC = {nid(2), nid(1), nid(3)};

// The exact log is the proof that nothing is reserved: it holds three preview calls and no
// prepare. This machine is asked through its rank host, the other two at the address they are
// dialled on.
TEST(ClusterDriver, APreviewPlansAsAPrepareWouldAndReservesNothing) {
  Driver d;
  auto got = d.run(d.driver->preview("demo", kABC, nid(1), {}));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->ranks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got->ranks[i].rank, i);
    // The three ranks share the head's address as the rendezvous, whichever machine they run on.
    EXPECT_EQ(got->ranks[i].master_addr, "10.0.0.1");
    EXPECT_EQ(got->ranks[i].command, fmt::format("docker run rank{}", i));
  }
  EXPECT_EQ(got->ranks[0].name.str(), "A");
  EXPECT_EQ(got->ranks[0].unmapped, Strings{"tp"});
  // A preview carries the same kind of link warning as a plan, so the user can read it before
  // anything is reserved.
  ASSERT_TRUE(got->link_warning.has_value());
  EXPECT_NE(got->link_warning->find("Ethernet"), std::string::npos);
  EXPECT_EQ(d.log.take(), (Strings{"host preview 0", "B preview 1 at 10.0.0.2", "C preview 2 at 10.0.0.3"}));
}

// These failures come from the driver's own knowledge of the fleet and its recipes. They must be
// found before any machine is contacted, because no reservation exists yet that would have to be
// undone.
TEST(ClusterDriver, ResolvingFailsWithTheTextThePageShows) {
  struct Case {
    // `what` only labels a failing row. `change` edits the fleet of that row's driver, and `text`
    // must match the whole error, not a part of it.
    const char* what;
    std::function<void(FakeFleet&)> change;
    std::string recipe;
    std::string text;
  };
  // `list[1]` is B and `list[2]` is C, as the expected texts show. Dropping the last entry removes
  // C while `kABC` still names it, which makes it an unknown machine. The second row leaves the
  // fleet alone and fails on the recipe name instead.
  const std::vector<Case> cases = {
      {"unknown machine", [](FakeFleet& f) { f.list.pop_back(); }, "demo", "one of those machines is not in this fleet"},
      {"no fingerprint", [](FakeFleet&) {}, "unknown", "resolving: this node does not ship recipe unknown"},
      {"not paired", [](FakeFleet& f) { f.list[2].pairing = fleet::node::PairingState::Vouched; }, "demo",
       "C is not paired; pair it before launching on it"},
      {"IPv6 only",
       [](FakeFleet& f) { f.list[1].addresses = {fleet::NodeAddress{"eth0", "fe80::2", 64, fleet::LinkClass::Ethernet}}; },
       "demo", "B has an address we cannot dial"},
      {"no address", [](FakeFleet& f) { f.list[2].addresses.clear(); }, "demo", "C has no usable network link"},
  };
  for (const auto& c : cases) {
    // A new driver for each row keeps one row's change to the fleet from reaching the next.
    Driver d;
    c.change(*d.fleet);
    auto got = d.run(d.driver->prepare(c.recipe, kABC, nid(1), {}));
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error(), c.text) << c.what;
    EXPECT_TRUE(d.log.take().empty()) << c.what << ": nothing is asked of any machine";
  }
}

// B's refusal does not cut the round short: C is still asked, so the page can show the state of
// each machine at once. Afterwards the reservations on A and C are released, and B gets no abort
// because it holds none.
TEST(ClusterDriver, ARefusalStillAsksEveryRankAndAbortsOnlyThosePrepared) {
  Driver d;
  d.script.refuse_prepare[nid(2)] = "the container runtime is not answering on this node";
  auto got = d.run(d.driver->prepare("demo", kABC, nid(1), {}));
  // A refusal is part of a successful answer, not an error. The caller has to look at `may_commit`
  // and at the reason given for each rank.
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->may_commit);
  EXPECT_EQ(got->epoch.size(), 32u);
  ASSERT_EQ(got->ranks.size(), 3u);
  EXPECT_TRUE(got->ranks[0].prepared);
  EXPECT_FALSE(got->ranks[1].prepared);
  EXPECT_EQ(got->ranks[1].reason, "the container runtime is not answering on this node");
  EXPECT_TRUE(got->ranks[2].prepared);
  EXPECT_EQ(got->ranks[2].reason, "");
  // Aborts come after the last prepare answer. The host's entry shows the first four characters of
  // the epoch, which ties the call to the epoch that was returned.
  EXPECT_EQ(d.log.take(), (Strings{"host prepare " + got->epoch.substr(0, 4) + " as A", "B prepare port 34334",
                                   "C prepare port 34334", "host abort as A", "C abort"}));
  // Since the reservations were given back, the driver keeps no pending launch, and a commit with
  // the returned epoch finds nothing to start.
  auto commit = d.run(d.driver->commit(got->epoch));
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error(), "no prepare is outstanding for " + got->epoch);
}

// Covers the whole path of a successful launch: prepare, replace, commit, check, record. The
// recorded cluster then blocks a further prepare and is what supervision looks at.
TEST(ClusterDriver, ACommitStartsEveryRankChecksThemAfterSettlingAndRecordsTheCluster) {
  Driver d;
  auto first = d.run(d.driver->prepare("demo", kABC, nid(1), {}));
  // The port setting differs from the first prepare, so the endpoint reported after the commit
  // also tells which of the two launches was started.
  auto second = d.run(d.driver->prepare("demo", kABC, nid(1), {{"port", settings::SettingValue{std::int64_t{9000}}}}));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(second->may_commit);
  // Taking the log empties it, so the later comparison sees only what the commit did.
  d.log.take();

  // The later prepare replaced the first without a word; a wrong epoch leaves it in place.
  auto wrong = d.run(d.driver->commit(first->epoch));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "this agent is holding a prepare for " + second->epoch + ", not " + first->epoch);

  // Success here also proves that the rejected commit above did not use up the pending launch.
  auto rows = d.run(d.driver->commit(second->epoch));
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(*rows, (std::vector<RankStarted>{
                       {nid(1), fleet::DisplayName("A"), 0, "corvane-demo-rank0", "http://10.0.0.1:9000"},
                       {nid(2), fleet::DisplayName("B"), 1, "corvane-demo-rankB", std::nullopt},
                       {nid(3), fleet::DisplayName("C"), 2, "corvane-demo-rankC", std::nullopt}}));
  // Ranks start in rank order, and the liveness questions begin only after the last start. Each
  // question uses the container name that the commit returned for that rank.
  EXPECT_EQ(d.log.take(), (Strings{"host commit as A", "B commit", "C commit", "host alive corvane-demo-rank0",
                                   "B alive corvane-demo-rankB", "C alive corvane-demo-rankC"}));

  // The successful commit recorded the cluster, so even the same selection is refused until it is
  // stopped.
  auto again = d.run(d.driver->prepare("demo", kABC, nid(1), {}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "a cluster is already running on A, B, C; stop it before starting another");
  // With every rank alive, supervision has nothing to report and returns no value.
  EXPECT_FALSE(d.run(d.driver->supervise()).has_value());
}

// Cleaning up depends on how far each rank got. A is running and is stopped by container name; B
// failed to start and C was never asked, so both still have a reservation to abort.
TEST(ClusterDriver, AFailedStartStopsTheStartedRanksAndAbortsTheRest) {
  Driver d;
  d.script.fail_commit.insert(nid(2));
  auto prepared = d.run(d.driver->prepare("demo", kABC, nid(1), {}));
  ASSERT_TRUE(prepared.ok());
  // Drops the prepare entries so that the log below starts with the commit.
  d.log.take();
  auto got = d.run(d.driver->commit(prepared->epoch));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "B could not start: starting the rank: no image");
  // There is no "C commit": the first failure ends the round of starts. The started rank is
  // stopped before the others are aborted.
  EXPECT_EQ(d.log.take(), (Strings{"host commit as A", "B commit", "host stop corvane-demo-rank0", "B abort",
                                   "C abort"}));
  // The commit emptied the pending launch even though it failed.
  EXPECT_EQ(d.run(d.driver->commit(prepared->epoch)).error(), "no prepare is outstanding for " + prepared->epoch);
}

// A start that succeeded is not enough. If a rank is gone at the check after the settle time, the
// commit fails and no cluster is recorded.
TEST(ClusterDriver, ARankGoneWithinTheSettleTimeTearsTheWholeClusterDown) {
  Driver d;
  // C answers that it is not running, while B gives no answer at all. Both must end up in the same
  // message.
  d.script.dead.insert(nid(3));
  d.script.no_answer_alive.insert(nid(2));  // an unanswered question counts as stopped
  auto prepared = d.run(d.driver->prepare("demo", kABC, nid(1), {}));
  ASSERT_TRUE(prepared.ok());
  d.log.take();
  auto got = d.run(d.driver->commit(prepared->epoch));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "B and C stopped within 5s of starting. The whole cluster has been shut down; check that machine's "
            "container logs.");
  const Strings log = d.log.take();
  // Only the last three entries are compared. They show that the stop goes to all three ranks,
  // including the two that were counted as stopped, since a silent machine may still have its
  // container.
  EXPECT_EQ(Strings(log.end() - 3, log.end()),
            (Strings{"host stop corvane-demo-rank0", "B stop corvane-demo-rankB", "C stop corvane-demo-rankC"}));
  // Nothing was recorded, so there is no cluster left for the user to stop.
  EXPECT_EQ(d.run(d.driver->stop_cluster()).error(), "this agent did not start a cluster");
}

// A, B and C started and recorded.
void start(Driver& d) {
  auto prepared = d.run(d.driver->prepare("demo", kABC, nid(1), {}));
  // gtest's ASSERT macros need a function returning void. A failure here leaves this helper only;
  // the calling test goes on.
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(d.run(d.driver->commit(prepared->epoch)).ok());
  // Leaves the log empty, so callers can compare it from their own first action.
  d.log.take();
}

// The record shrinks to the ranks that are still up. A later stop can then retry exactly those,
// and a new launch stays blocked while one remains.
TEST(ClusterDriver, AStopThatFailsKeepsOnlyTheRankItCouldNotStop) {
  Driver d;
  start(d);
  d.script.fail_stop.insert(nid(2));
  auto first = d.run(d.driver->stop_cluster());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "could not stop B: docker rm exited 1: busy");
  // B's failure does not keep C from being stopped.
  EXPECT_EQ(d.log.take(), (Strings{"host stop corvane-demo-rank0", "B stop corvane-demo-rankB",
                                   "C stop corvane-demo-rankC"}));
  // The refusal names B alone, which shows that A and C have left the record.
  EXPECT_EQ(d.run(d.driver->prepare("demo", kABC, nid(1), {})).error(),
            "a cluster is already running on B; stop it before starting another");

  d.script.fail_stop.clear();
  auto second = d.run(d.driver->stop_cluster());
  ASSERT_TRUE(second.ok()) << second.error();
  // One row, because the second stop deals with B only. Once that succeeds the record is empty and
  // a third stop has nothing to act on.
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(d.log.take(), (Strings{"B stop corvane-demo-rankB"}));
  EXPECT_EQ(d.run(d.driver->stop_cluster()).error(), "this agent did not start a cluster");
}

// Unlike a stop asked for by the user, a teardown by supervision forgets the cluster even if a
// rank could not be stopped.
TEST(ClusterDriver, SupervisionTearsDownACLusterWithADeadRankEvenWhenASurvivorWillNotStop) {
  Driver d;
  // Supervision before any launch is allowed and reports nothing.
  EXPECT_FALSE(d.run(d.driver->supervise()).has_value());
  start(d);
  d.script.dead.insert(nid(3));
  d.script.fail_stop.insert(nid(2));
  auto report = d.run(d.driver->supervise());
  ASSERT_TRUE(report.has_value());
  // The report names the rank that died, not B, whose stop failed during the teardown.
  EXPECT_EQ(report->nodes, std::vector<NodeId>{nid(3)});
  EXPECT_EQ(report->message,
            "C stopped, so the cluster was torn down. A half cluster waits at a rendezvous that will never complete "
            "while its survivors hold their GPUs.");
  // Each rank is asked before any is stopped, and the stops then go to all three, the dead C
  // included.
  EXPECT_EQ(d.log.take(), (Strings{"host alive corvane-demo-rank0", "B alive corvane-demo-rankB",
                                   "C alive corvane-demo-rankC", "host stop corvane-demo-rank0",
                                   "B stop corvane-demo-rankB", "C stop corvane-demo-rankC"}));
  // B is not kept for a retry here, in contrast to the failed stop in the test before.
  EXPECT_EQ(d.run(d.driver->stop_cluster()).error(), "this agent did not start a cluster");
}

TEST(ClusterDriver, AnAbortOfAHeldEpochAbortsItsRanksAndAnyOtherEpochDoesNothing) {
  Driver d;
  auto prepared = d.run(d.driver->prepare("demo", kABC, nid(1), {}));
  ASSERT_TRUE(prepared.ok());
  d.log.take();
  // The epoch has the right length but is not the held one. The empty log shows that no machine
  // hears of it, and the abort below shows that the pending launch survives.
  d.run(d.driver->abort("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(d.log.take().empty());
  d.run(d.driver->abort(prepared->epoch));
  // The abort reaches the three ranks in rank order and drops the pending launch, so the commit
  // that follows is refused.
  EXPECT_EQ(d.log.take(), (Strings{"host abort as A", "B abort", "C abort"}));
  EXPECT_EQ(d.run(d.driver->commit(prepared->epoch)).error(), "no prepare is outstanding for " + prepared->epoch);
}

// With the head as the only rank the whole ceremony stays on this machine, without a call to
// another node.
TEST(ClusterDriver, ThisMachineAloneIsServedByTheRankHostAndNothingIsDialled) {
  Driver d;
  auto prepared = d.run(d.driver->prepare("demo", {nid(1)}, nid(1), {}));
  ASSERT_TRUE(prepared.ok());
  auto rows = d.run(d.driver->commit(prepared->epoch));
  ASSERT_TRUE(rows.ok()) << rows.error();
  // No "port" setting: the recipe's default port.
  EXPECT_EQ((*rows)[0].endpoint, "http://10.0.0.1:8000");
  // `rfind` with position 0 can match only at the start of the string, so a result of 0 means the
  // entry begins with "host ".
  for (const auto& call : d.log.take()) EXPECT_EQ(call.rfind("host ", 0), 0u) << call;
}

// Runs on the real clock and calls `block_on` directly, because the limit has to pass while a
// thread is truly blocked. Only the commit has a short limit; with an hour for the rest, no other
// step can be the one that times out.
TEST(ClusterDriver, ThisMachinesDockerWorkRunsOnTheBlockingPoolWithinItsLimit) {
  // A wedged `docker run` here ends the commit once its limit passes; the ranks are cleaned up.
  Driver d({.preview = std::chrono::hours(1),
            .prepare = std::chrono::hours(1),
            .commit = std::chrono::milliseconds(200),
            .liveness = std::chrono::hours(1),
            .stop = std::chrono::hours(1)},
           runtime::std_clock());
  auto prepared = d.rt.block_on(d.driver->prepare("demo", kABC, nid(1), {}));
  ASSERT_TRUE(prepared.ok());
  d.log.take();
  // Set after the prepare, so only the commit meets the hanging host.
  d.host->hang_commit = true;
  auto got = d.rt.block_on(d.driver->commit(prepared->epoch));
  // Lets the stuck call return. It must come before the wait at the end, which would otherwise run
  // its full length.
  d.host->release = true;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "A could not start: starting this machine's rank did not finish within 200 ms");
  // A start that timed out counts as failed, not as started, so A is aborted and not stopped. B
  // and C were never asked to start.
  EXPECT_EQ(d.log.take(), (Strings{"host commit as A", "host abort as A", "B abort", "C abort"}));
  // Waits up to 2000 rounds of 1 ms, about two seconds, for the pool to become idle. The released
  // call may still be using the driver's host, which goes away at the end of the test.
  for (int i = 0; i < 2000 && d.rt.blocking().busy() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
