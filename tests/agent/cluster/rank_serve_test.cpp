// Rank frames served over real TLS on loopback: a remote driver reaches this node's rank
// host through its pin alone, the reservation belongs to the peer that prepared it, and a
// rank host that hangs holds neither the connection's worker nor the answer for long.

#include "../peer/peer_fixture.hpp"

#include <condition_variable>

#include <gtest/gtest.h>

#include "agent/cluster/rankservice.hpp"
#include "agent/daemon/peer_work.hpp"
#include "recipes/builtin.hpp"
#include "support/fake_process.hpp"
#include "support/recipe.hpp"

namespace {

using namespace peerfixture;
using cluster::PrepareReply;
using testsupport::ScriptedRunner;

const std::string& kModelA = testsupport::kModelAHead;
// The recipe tree is built from the leaf up: file, entry, directory, entry, root. An entry sets
// either its directory or its file pointer and leaves the other null. The pointers stay valid
// because these objects live as long as the program.
const builtin::EmbeddedFile kModelAFile{"org/model-a.yaml", kModelA};
const builtin::EmbeddedEntry kOrgEntries[] = {{nullptr, &kModelAFile}};
const builtin::EmbeddedDir kOrg{"org", kOrgEntries};
const builtin::EmbeddedEntry kRootEntries[] = {{&kOrg, nullptr}};
const builtin::EmbeddedDir kTree{"", kRootEntries};

// Alpha is the node being served; beta and gamma act as remote drivers. Having two of them lets a
// test show what one peer may do with the other's reservation.
struct RankServed {
  Output out;
  runtime::Runtime rt{4};
  Machine alpha{"alpha"};
  Machine beta{"beta"};
  Machine gamma{"gamma"};
  std::uint16_t port = testsupport::free_port();

  explicit RankServed(cluster::SharedRankHost host, agent::daemon::RankLimits limits = {}) {
    // Pins go both ways, since each side checks the other by its pin. Beta and gamma do not pin
    // each other because they never talk.
    for (Machine* m : {&beta, &gamma}) {
      pin(alpha, *m);
      pin(*m, alpha);
    }
    // The shared state is filled in before the listener is spawned, so no connection can meet a
    // missing rank host or pool.
    alpha.shared->rank_host = std::move(host);
    // Rank host calls can block, so they go to the blocking pool and not to the threads that serve
    // connections.
    alpha.shared->pool = &rt.blocking();
    alpha.shared->limits.rank = limits;
    auto in = alpha.listener_inputs(port);
    in.pool = &rt.blocking();
    runtime::spawn(rt.executor(), "listener", agent::daemon::peer_listener(std::move(in)));
    const std::string bound = "peer channel on 127.0.0.1:" + std::to_string(port) + "\n";
    // The listener starts on another thread. Waiting for its line with the port keeps a test from
    // dialling before the socket is bound.
    EXPECT_TRUE(eventually([&] { return out.text().find(bound) != std::string::npos; })) << out.text();
  }
  // Runs before the members are destroyed. The machines are declared after `rt` and so go first,
  // which means the runtime has to be stopped here while the state its tasks use still exists.
  ~RankServed() { rt.shutdown(); }

  // `from`'s introduced TLS link to alpha.
  peer::link::Link dial(const Machine& from) {
    // The dial names alpha's id as the one expected and uses the caller's own pins and identity,
    // so both ends are checked as in real use.
    auto link = rt.block_on(peer::link::dial(from.node.pins,
                                             tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                                             *from.identity, alpha.id(), *runtime::std_clock()));
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().alternate());
    // The null link lets the caller stop with an ASSERT and not go on to use a connection that was
    // never made.
    if (!link.ok()) return nullptr;
    // The introduction has to come before any rank frame; the tests may send their first request
    // as soon as this function returns.
    auto hello =
        rt.block_on(peer::link::introduce(**link, tcp::endpoint(), intro(from.name), {}, *runtime::std_clock()));
    EXPECT_TRUE(hello.ok()) << (hello.ok() ? "" : hello.error().alternate());
    return std::move(link).value();
  }
  // Sends one request and returns the next answer that is not a vitals frame. Requests on a link
  // therefore go one at a time, each answered before the next is sent.
  PeerFrame exchange(peer::link::TlsStream& s, const PeerFrame& frame) {
    EXPECT_TRUE(rt.block_on(peer::wire::write_frame(s, frame)).ok());
    for (;;) {
      auto got = rt.block_on(peer::wire::read_frame(s));
      EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().alternate());
      // A lost connection is turned into a refusal with a text no test expects, so the comparison
      // fails with a readable value and the loop ends.
      if (!got.ok()) return PeerFrame{PeerFrame::RankRefused{"(connection ended)"}};
      // Alpha may open with one vitals frame after its introduction.
      if (!std::holds_alternative<PeerFrame::Vitals>(got->v)) return std::move(got).value();
    }
  }
};

// Describes rank 1 of 2. Only the recipe hash varies, since a match or mismatch of that hash
// decides whether the node accepts the work.
std::unique_ptr<cluster::RankAssignment> assignment(const std::string& hash) {
  fleet::NodeId::Bytes b{};
  return std::make_unique<cluster::RankAssignment>(
      cluster::RankAssignment{fleet::NodeId::from_bytes(b), 1, 2, "127.0.0.1", 29500, "model-a", hash, {}});
}

// Walks one reservation through its life with beta as owner, while gamma tries to use it at each
// stage. The host tells the two apart by the peer behind the connection, as the frames themselves
// carry no sender.
TEST(PeerRank, ARemoteDriverIsServedByTheRankHostAndOnlyItMaySpendItsReservation) {
  auto registries = std::make_shared<registry::RegistrySet>();
  registries->builtin_tree = &kTree;
  // Taken from the same registries the rank host gets, so it equals the hash the host works out
  // for itself.
  const std::string hash = registries->resolve(registry::RecipeRef::parse("model-a")).value().content_hash();
  auto runner = std::make_shared<ScriptedRunner>();
  // Any command without a rule of its own succeeds. The `docker inspect` rule below prints "true",
  // which is what makes the rank count as running.
  runner->otherwise(ScriptedRunner::ok());
  runner->on({"docker", "inspect", "-f", "{{.State.Running}}", "corvane-model-a-rank1"}, ScriptedRunner::ok("true\n"));
  rankservice::RankServiceInputs in;
  in.registries = registries;
  in.node = std::make_shared<const identity::NodeFacts>(
      identity::NodeFacts{.addresses = {{"lo", "127.0.0.2", 8, fleet::LinkClass::Ethernet, {}, false}}});
  in.processes = runner;
  RankServed s(std::make_shared<rankservice::RankService>(std::move(in)));

  auto beta = s.dial(s.beta);
  auto gamma = s.dial(s.gamma);
  ASSERT_TRUE(beta && gamma);

  PeerFrame previewed = s.exchange(*beta, PeerFrame{PeerFrame::PreviewRank{assignment(hash)}});
  const auto* p = std::get_if<PeerFrame::RankPreviewed>(&previewed.v);
  ASSERT_NE(p, nullptr) << previewed;
  EXPECT_NE(p->command.find("--rank 1 --world-size 2 --master-addr 127.0.0.1 --master-port 29500"), std::string::npos)
      << p->command;
  // The hash "abc" stands in the text as the head's, next to this node's real one. A preview
  // already finds the mismatch, before anything is reserved.
  EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::PreviewRank{assignment("abc")}}),
            (PeerFrame{PeerFrame::RankRefused{"recipe model-a differs between nodes: head has abc, this node has " +
                                              hash + ". Update both to the same corvanectl before launching."}}));

  EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::Prepare{assignment(hash), "e1"}}),
            (PeerFrame{PeerFrame::Prepared{"e1", PrepareReply{PrepareReply::Prepared{}}}}));
  // Gamma knows the epoch but did not prepare: it can neither start nor free beta's reservation.
  EXPECT_EQ(s.exchange(*gamma, PeerFrame{PeerFrame::Commit{"e1"}}),
            (PeerFrame{PeerFrame::RankRefused{
                "this node is reserved by another node; only the node that prepared it can commit or abort it"}}));
  // The answer to a foreign abort looks just like a real one, but the reservation stays. Beta's
  // commit on the next line succeeds only because of that.
  EXPECT_EQ(s.exchange(*gamma, PeerFrame{PeerFrame::Abort{"e1"}}), (PeerFrame{PeerFrame::Aborted{"e1"}}));
  EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::Commit{"e1"}}),
            (PeerFrame{PeerFrame::Committed{"e1", "corvane-model-a-rank1"}}));
  // Liveness is not tied to the owner: gamma may ask about a rank that beta started.
  EXPECT_EQ(s.exchange(*gamma, PeerFrame{PeerFrame::IsRankAlive{"corvane-model-a-rank1"}}),
            (PeerFrame{PeerFrame::RankLiveness{"corvane-model-a-rank1", true}}));

  // A single-node launch is acknowledged and left running.
  EXPECT_EQ(s.exchange(*gamma, PeerFrame{PeerFrame::StopRank{"corvane-model-a"}}),
            (PeerFrame{PeerFrame::RankStopped{"corvane-model-a"}}));
  const std::vector<std::string> removal = {"docker", "rm", "-f", "corvane-model-a"};
  // Compares each recorded command with the removal of the single-node container. The
  // acknowledgement alone would not show whether the container was left running.
  for (const auto& argv : runner->argvs()) EXPECT_NE(argv, removal);
}

// A node that cannot launch still serves remote drivers: its previews render, and its rank
// host refuses a prepare with the reason this node cannot run models.
TEST(PeerRank, ANodeThatCannotLaunchRendersPreviewsAndRefusesToPrepareWithItsReason) {
  auto registries = std::make_shared<registry::RegistrySet>();
  registries->builtin_tree = &kTree;
  const std::string hash = registries->resolve(registry::RecipeRef::parse("model-a")).value().content_hash();
  auto runner = std::make_shared<ScriptedRunner>();
  // Docker would succeed if it were called, so the refusal below can come only from
  // `cannot_launch`.
  runner->otherwise(ScriptedRunner::ok());
  const std::string reason = "docker is not available: no docker here";
  // One record of this node for the rank host and the launch surface, as start-up hands it out.
  auto node = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{
      .addresses = {{"lo", "127.0.0.2", 8, fleet::LinkClass::Ethernet, {}, false}}, .cannot_launch = reason});
  // The rank host gets the same record of the node as the launch surface, so both give the same
  // reason.
  rankservice::RankServiceInputs in;
  in.registries = registries;
  in.node = node;
  in.processes = runner;
  auto surface = std::make_shared<agent::daemon::LaunchSurface>();
  surface->node = node;
  surface->rank_host = std::make_shared<rankservice::RankService>(std::move(in));
  agent::daemon::PeerWork work{.events = runtime::Broadcast<msg::server::ServerMsg>::make(4), .surface = surface};
  // Checks that the peer side is handed this very rank host even though the node cannot launch.
  // Remote drivers would otherwise get no preview and no reason.
  EXPECT_EQ(agent::daemon::peer_shared(work)->rank_host, surface->rank_host);

  RankServed s(surface->rank_host);
  auto beta = s.dial(s.beta);
  ASSERT_TRUE(beta);
  PeerFrame previewed = s.exchange(*beta, PeerFrame{PeerFrame::PreviewRank{assignment(hash)}});
  ASSERT_TRUE(std::holds_alternative<PeerFrame::RankPreviewed>(previewed.v)) << previewed;
  // The refusal travels inside a `Prepared` frame. The driver thus reads it as this rank's answer
  // to the prepare and not as a broken exchange.
  EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::Prepare{assignment(hash), "e1"}}),
            (PeerFrame{PeerFrame::Prepared{
                "e1", PrepareReply{PrepareReply::Refused{"this node cannot run models: " + reason}}}}));
  // No command may have "run" as its second word. The size test comes first so that `argv[1]` is
  // read only when it exists.
  for (const auto& argv : runner->argvs()) EXPECT_TRUE(argv.size() < 2 || argv[1] != "run");
}

// A rank host whose `docker` never returns until the test lets it.
class WedgedHost final : public cluster::RankHost {
 public:
  // Returns at once, like the recipe queries and `abort`. Only the four calls that wait stand for
  // work done through `docker`.
  base::Result<cluster::PreviewedRank> preview(const cluster::RankAssignment&) const override {
    return cluster::PreviewedRank{"docker run x", {}};
  }
  base::Result<std::string> recipe_hash(std::string_view) const override { return std::string("h"); }
  base::Result<std::optional<std::uint16_t>> recipe_port(std::string_view) const override {
    return std::optional<std::uint16_t>();
  }
  PrepareReply prepare(const fleet::NodeId&, const std::string&, const cluster::RankAssignment&) override {
    wait();
    return PrepareReply{PrepareReply::Prepared{}};
  }
  base::Result<std::string> commit(const fleet::NodeId&, const std::string&) override {
    wait();
    // Comes back long after the time limit. The text lets a test notice if such a late result were
    // ever sent as an answer.
    return std::string("late");
  }
  base::Result<bool> is_alive(const std::string&) override {
    wait();
    return true;
  }
  base::Status stop(const std::string&) override {
    wait();
    return {};
  }
  void abort(const fleet::NodeId&, const std::string&) override {}
  void release() {
    // The flag changes under the lock, so a waiter cannot miss it between its check and its sleep.
    // Several calls can be parked at once, hence `notify_all`.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and calls that come after the release, which pass
    // straight through. The cap of 20 seconds keeps a test that never releases from hanging for
    // good.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Each kind of request has its own form of answer when time runs out, and the connection has to
// stay usable after each of them. All requests here go over a single link.
TEST(PeerRank, AWedgedRankHostIsAnsweredAtItsTimeLimit) {
  auto host = std::make_shared<WedgedHost>();
  {
    // With 300 ms for each step, the four blocked requests take a little over a second together,
    // far below the 20 seconds the host would wait.
    RankServed s(host, agent::daemon::RankLimits{300ms, 300ms, 300ms, 300ms, 300ms});
    auto beta = s.dial(s.beta);
    ASSERT_TRUE(beta);
    // Without an answer the rank is reported as not alive, so a driver does not count on a rank
    // nobody can vouch for.
    EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::IsRankAlive{"corvane-m-rank1"}}),
              (PeerFrame{PeerFrame::RankLiveness{"corvane-m-rank1", false}}));
    EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::Prepare{assignment("h"), "e1"}}),
              (PeerFrame{PeerFrame::Prepared{
                  "e1", PrepareReply{PrepareReply::Refused{"preparing the rank did not finish within 300 ms"}}}}));
    // A commit has no refusal inside its own reply, so the timeout comes as `RankRefused`, whereas
    // the prepare above carries it within `Prepared`.
    EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::Commit{"e1"}}),
              (PeerFrame{PeerFrame::RankRefused{"starting the rank did not finish within 300 ms"}}));
    // A stop is acknowledged even when it ran out of time, so `RankStopped` does not prove that
    // the container is gone.
    EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::StopRank{"corvane-m-rank1"}}),
              (PeerFrame{PeerFrame::RankStopped{"corvane-m-rank1"}}));
    // Answers that need no `docker` still come at once on the same connection.
    EXPECT_EQ(s.exchange(*beta, PeerFrame{PeerFrame::Abort{"e1"}}), (PeerFrame{PeerFrame::Aborted{"e1"}}));
    // Has to come before `s` goes out of scope, so that the parked calls can return when the
    // runtime is shut down.
    host->release();
  }
}

}  // namespace

namespace {

// A node that cannot launch still serves its rank host: previews render there, and the host
// itself refuses a prepare with the reason this node cannot run models.
TEST(PeerRank, RemoteDriversAreServedWhetherOrNotThisNodeCanLaunch) {
  runtime::BlockingPool pool;
  auto host = std::make_shared<WedgedHost>();
  // An empty optional means the node can launch; "no gpu" is a reason why it cannot. The outcome
  // has to be the same for both.
  for (const std::optional<std::string>& reason : {std::optional<std::string>(), std::optional<std::string>("no gpu")}) {
    auto surface = std::make_shared<agent::daemon::LaunchSurface>();
    surface->node = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{.cannot_launch = reason});
    surface->rank_host = host;
    agent::daemon::PeerWork work{.events = runtime::Broadcast<msg::server::ServerMsg>::make(4),
                                 .surface = surface,
                                 .pool = &pool};
    auto shared = agent::daemon::peer_shared(work);
    // Compares the pointers, so it must be the same host object and not an equal or wrapped one.
    // No host method is called, and the wedged host never gets to block.
    EXPECT_EQ(shared->rank_host, host) << reason.value_or("can launch");
    EXPECT_EQ(shared->pool, &pool);
  }
}

}  // namespace
