/*
 * Builds a real `ClusterDriver` whose surroundings are all scripted. Work for this machine reaches
 * `FakeHost` and work for other nodes reaches `FakeTransport`; both write a line to the log first
 * and then look in `Script` for a failure to report. A test fills in the script, passes a driver
 * task to `Driver::run`, and compares what `Log::take` returns. `run` also moves the fake clock
 * while the task is in progress, so waits in the driver end without real delay. Script and fleet
 * list have no lock and are meant to be set while no task is running.
 */
#pragma once
// A cluster driver over a fake fleet, a fake rank host and a fake rank transport that share
// one call log, so a test sees which machine was asked what, and in which order.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/cluster/driver.hpp"
#include "agent/runtime/runtime.hpp"

namespace drivertest {

using cluster::PrepareReply;
using fleet::NodeId;

// The number also decides the node's letter in the log: 1 is A, 2 is B, 3 is C.
inline NodeId nid(std::uint8_t b) {
  NodeId::Bytes bytes;
  bytes.fill(b);
  return NodeId::from_bytes(bytes);
}

// Only the address text varies, so nodes built with it do not differ in interface, link class or
// speed.
inline fleet::NodeAddress eth(std::string addr) {
  return fleet::NodeAddress{"eth0", std::move(addr), 24, fleet::LinkClass::Ethernet, 10000, false};
}

// Locked because the fakes are called from the runtime's threads and its blocking pool while the
// test reads from its own thread.
struct Log {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Empties the log as it hands it over, so each call returns just what was added since the one
  // before.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

class FakeFleet final : public fleet::FleetView {
 public:
  std::vector<fleet::node::NodeDescriptor> list;
  std::vector<fleet::node::NodeDescriptor> nodes() override { return list; }
  // A node missing from the list is not local, whatever its id, so the list must hold this machine
  // with its flag set.
  bool is_local(const NodeId& node) const override {
    return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.is_local && r.id == node; });
  }
  runtime::Task<base::Result<fleet::PendingPairing>> pair(NodeId, std::string) override {
    co_return base::fail(base::Error("not in this test"));
  }
  runtime::Task<base::Result<fleet::PendingPairing>> pair_at(std::string, std::string) override {
    co_return base::fail(base::Error("not in this test"));
  }
  base::Status trust(const fleet::PendingPairing&, bool) override { return base::fail(base::Error("not in this test")); }
  base::Result<bool> unpair(const NodeId&) override { return false; }
};

// Names a node in the log by its display name's first letter as the fixture gives it.
inline std::string who(const NodeId& id) { return std::string(1, static_cast<char>('A' + id.bytes()[0] - 1)); }

// Scripted answers are keyed by node; a node without a script answers well.
struct Script {
  // The text is the reason given in the refusal, where the sets below only switch on a fixed
  // failure.
  std::map<NodeId, std::string> refuse_prepare;
  // `dead` makes a liveness question answer false, while `no_answer_alive` makes it fail, so the
  // driver can be tested on the difference. Only the transport reads `no_answer_alive`.
  std::set<NodeId> fail_commit, dead, no_answer_alive, fail_stop;
};

class FakeHost final : public cluster::RankHost {
 public:
  // Log and script are kept by reference and have to outlive the host. `self` is the key for this
  // machine's entries in the script.
  FakeHost(Log& log, Script& script, NodeId self) : log_(log), script_(script), self_(self) {}
  // Both are atomic because a test sets them from its thread while `commit` polls them on another.
  // `hang_commit` is set before the commit, and `release` ends the wait.
  std::atomic<bool> hang_commit{false};
  std::atomic<bool> release{false};

  base::Result<cluster::PreviewedRank> preview(const cluster::RankAssignment& a) const override {
    log_.add(fmt::format("host preview {}", a.rank));
    // Carries one entry here where the transport's preview carries none, so a test can tell
    // whether the local answer was passed on.
    return cluster::PreviewedRank{fmt::format("docker run rank{}", a.rank), {"tp"}};
  }
  base::Result<std::string> recipe_hash(std::string_view recipe) const override {
    // The one recipe name that fails, with a context added so the full error chain can be checked.
    // Other names always give the same hash, as `demo` gives `hash-demo`.
    if (recipe == "unknown") return base::fail(base::Error("this node does not ship recipe unknown").context("resolving"));
    return std::string("hash-") + std::string(recipe);
  }
  base::Result<std::optional<std::uint16_t>> recipe_port(std::string_view) const override {
    return std::optional<std::uint16_t>(8000);
  }
  PrepareReply prepare(const NodeId& asker, const std::string& epoch, const cluster::RankAssignment&) override {
    // The first four characters of the epoch are enough to recognise it, and a shorter one is
    // logged whole. For asker A and epoch `abcdef` the line is `host prepare abcd as A`.
    log_.add(fmt::format("host prepare {} as {}", epoch.substr(0, 4), who(asker)));
    if (auto it = script_.refuse_prepare.find(self_); it != script_.refuse_prepare.end())
      return PrepareReply{PrepareReply::Refused{it->second}};
    return PrepareReply{PrepareReply::Prepared{}};
  }
  base::Result<std::string> commit(const NodeId& asker, const std::string&) override {
    // Logged before the wait below, so a test can see that a commit has begun while it is still
    // hanging.
    log_.add(fmt::format("host commit as {}", who(asker)));
    // Holds the thread as a slow container start would. The bound of 20000 rounds of a millisecond
    // ends the wait after some 20 seconds even if `release` is never set, and the scripted result
    // then follows as usual.
    for (int i = 0; hang_commit && !release && i < 20000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (script_.fail_commit.count(self_)) return base::fail(base::Error("docker run exited 125: no image"));
    return std::string("corvane-demo-rank0");
  }
  base::Result<bool> is_alive(const std::string& container) override {
    log_.add("host alive " + container);
    // A dead container is a successful answer of false, not an error.
    return !script_.dead.count(self_);
  }
  base::Status stop(const std::string& container) override {
    log_.add("host stop " + container);
    if (script_.fail_stop.count(self_)) return base::fail(base::Error("docker rm exited 1: busy"));
    return {};
  }
  // Returns nothing, so the log line is the only trace that an abort was asked for.
  void abort(const NodeId& asker, const std::string&) override { log_.add("host abort as " + who(asker)); }

 private:
  Log& log_;
  Script& script_;
  NodeId self_;
};

class FakeTransport final : public peertransport::RankTransport {
 public:
  FakeTransport(Log& log, Script& script) : log_(log), script_(script) {}

  runtime::Task<base::Result<cluster::PreviewedRank>> preview_rank(NodeId node, peertransport::Endpoint at,
                                                                   cluster::RankAssignment a) override {
    // Records the address that the driver picked for the node, which makes the choice of endpoint
    // checkable. `prepare` records the port instead.
    log_.add(fmt::format("{} preview {} at {}", who(node), a.rank, at.address().to_string()));
    co_return cluster::PreviewedRank{fmt::format("docker run rank{}", a.rank), {}};
  }
  runtime::Task<PrepareReply> prepare(NodeId node, peertransport::Endpoint at, std::string,
                                      cluster::RankAssignment) override {
    log_.add(fmt::format("{} prepare port {}", who(node), at.port()));
    if (auto it = script_.refuse_prepare.find(node); it != script_.refuse_prepare.end())
      co_return PrepareReply{PrepareReply::Refused{it->second}};
    co_return PrepareReply{PrepareReply::Prepared{}};
  }
  runtime::Task<base::Result<std::string>> commit(NodeId node, peertransport::Endpoint, std::string) override {
    log_.add(who(node) + " commit");
    if (script_.fail_commit.count(node)) co_return base::fail(base::Error("no image").context("starting the rank"));
    // The name ends in the node's letter, such as `corvane-demo-rankB`, so a later `B stop
    // corvane-demo-rankB` shows that the driver kept each container with its own node.
    co_return fmt::format("corvane-demo-rank{}", who(node));
  }
  runtime::Task<base::Status> abort(NodeId node, peertransport::Endpoint, std::string) override {
    log_.add(who(node) + " abort");
    co_return base::Status{};
  }
  runtime::Task<base::Result<bool>> is_rank_alive(NodeId node, peertransport::Endpoint, std::string c) override {
    log_.add(who(node) + " alive " + c);
    // Checked before `dead`, so a node in both sets fails to answer and is not reported as dead.
    if (script_.no_answer_alive.count(node))
      co_return base::fail(base::Error("10.0.0.2:34334 did not answer the liveness in time"));
    co_return !script_.dead.count(node);
  }
  runtime::Task<base::Status> stop_rank(NodeId node, peertransport::Endpoint, std::string c) override {
    log_.add(who(node) + " stop " + c);
    if (script_.fail_stop.count(node)) co_return base::fail(base::Error("docker rm exited 1: busy"));
    co_return base::Status{};
  }

 private:
  Log& log_;
  Script& script_;
};

// `b` starts at 1 and gives the same letter that `who` writes to the log: 2 is named `B`.
inline fleet::node::NodeDescriptor node(std::uint8_t b, std::vector<fleet::NodeAddress> addresses, bool local = false) {
  fleet::node::NodeDescriptor d{.id = nid(b)};
  d.name = fleet::DisplayName(std::string(1, static_cast<char>('A' + b - 1)));
  d.is_local = local;
  // The local machine is never paired with itself, so only the others are marked as paired.
  d.pairing = local ? fleet::node::PairingState::Discovered : fleet::node::PairingState::Paired;
  d.addresses = std::move(addresses);
  d.launchability = {true, ""};
  return d;
}

// A (this machine, 10.0.0.1), B (10.0.0.2) and C (10.0.0.3) on one Ethernet subnet.
struct Driver {
  // Members are destroyed from the bottom up, so the order matters: the driver goes first, then
  // the fakes, then the log and script they refer to, and the runtime last.
  runtime::Runtime rt{2};
  Log log;
  Script script;
  std::shared_ptr<FakeFleet> fleet = std::make_shared<FakeFleet>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(log, script, nid(1));
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(log, script);
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::unique_ptr<clusterdriver::ClusterDriver> driver;

  // An hour is 3600 ticks of `run`, far more than a scripted answer takes, so by default no limit
  // passes. Tests of the limits give shorter ones. A clock passed as `use` replaces the fake one
  // in the driver, and `run` then no longer moves the driver's time.
  explicit Driver(clusterdriver::HostLimits limits = {.preview = std::chrono::hours(1),
                                                      .prepare = std::chrono::hours(1),
                                                      .commit = std::chrono::hours(1),
                                                      .liveness = std::chrono::hours(1),
                                                      .stop = std::chrono::hours(1)},
                  runtime::SharedClock use = nullptr) {
    // Only A is marked local, and its id is the `self` that both the host and the driver are
    // given.
    fleet->list = {node(1, {eth("10.0.0.1")}, true), node(2, {eth("10.0.0.2")}), node(3, {eth("10.0.0.3")})};
    driver = std::make_unique<clusterdriver::ClusterDriver>(clusterdriver::DriverParts{
        .fleet = fleet, .host = host, .transport = transport, .self = nid(1), .blocking = rt.blocking(),
        .clock = use ? use : clock, .limits = limits});
  }
  // The destructor's body runs before any member is destroyed, so the runtime is shut down while
  // the driver and fakes still exist.
  ~Driver() { rt.shutdown(); }

  // Runs `task` while time on the fake clock moves on a second each millisecond, so the
  // settle wait passes without the test sleeping through it. It stands still while a job is
  // on the blocking pool: that is real work, limited on this clock, and a busy machine would
  // otherwise see it pass its limit a thousand times sooner than it really did.
  template <class T>
  T run(runtime::Task<T> task) {
    std::atomic<bool> done{false};
    std::thread ticking([&] {
      // Bounded, so the thread ends after some 20 seconds even when the task never finishes.
      for (int i = 0; i < 20000 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (rt.blocking().busy() == 0) clock->advance(std::chrono::seconds(1));
      }
    });
    T out = rt.block_on(std::move(task));
    // The ticking thread uses `done` by reference, so it is told to stop and joined before this
    // function returns.
    done = true;
    ticking.join();
    return out;
  }
  void run(runtime::Task<> task) {
    // Turns a task without a result into one that yields a bool, so it can go through the template
    // above. The task is a parameter and not a capture, which keeps it alive in the coroutine's
    // own frame.
    auto wrapped = [](runtime::Task<> t) -> runtime::Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    (void)run(wrapped(std::move(task)));
  }
};

}  // namespace drivertest
