// The rank host over a scripted `docker` and a fake clock: the rank's command, the checks of
// a prepare, the one reservation and who may spend it, and which containers a rank touches.

#include "agent/cluster/rankservice.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "recipes/builtin.hpp"
#include "support/fake_process.hpp"
#include "support/recipe.hpp"

namespace {

using namespace std::chrono_literals;
using cluster::PrepareReply;
using rankservice::RankService;
using testsupport::ScriptedRunner;

// The recipe most tests assign. Its extra key `custom_knob` is one the translation cannot map to a
// flag, so a preview has something to list as unmapped. The two-space indent keeps it inside the
// mapping that the shared head leaves open.
const std::string kModelA = testsupport::kModelAHead + "  custom_knob: 3\n";
// The quotes make this port a YAML string rather than a number, and the host is expected to report
// no port for it instead of parsing the digits.
const char kPortText[] =
    "model: org/model-b\ncontainer: registry.example/corvane:1.0\nruntime: corvane\ndefaults:\n  port: \"8000\"\n";
// 70000 is a proper integer but lies above 65535, the largest value a 16-bit port can hold, so it
// must come back as no port rather than wrapped to 4464.
const char kPortHuge[] =
    "model: org/model-c\ncontainer: registry.example/corvane:1.0\nruntime: corvane\ndefaults:\n  port: 70000\n";
const char kNoPort[] = "model: org/model-d\ncontainer: registry.example/corvane:1.0\nruntime: corvane\n";
// Globals of one file are initialised from top to bottom, and this table reads kModelA while it is
// being built, so the recipe texts have to stay above it.
const builtin::EmbeddedFile kFiles[] = {{"org/model-a.yaml", kModelA},
                                        {"org/port-text.yaml", kPortText},
                                        {"org/port-huge.yaml", kPortHuge},
                                        {"org/no-port.yaml", kNoPort}};
// An entry holds either a directory or a file, with the other pointer null. These are all files,
// and they point into kFiles, so the array must outlive the tree.
const builtin::EmbeddedEntry kOrgEntries[] = {{nullptr, &kFiles[0]}, {nullptr, &kFiles[1]}, {nullptr, &kFiles[2]},
                                              {nullptr, &kFiles[3]}};
const builtin::EmbeddedDir kOrg{"org", kOrgEntries};
const builtin::EmbeddedEntry kRootEntries[] = {{&kOrg, nullptr}};
const builtin::EmbeddedDir kTree{"", kRootEntries};

// The readiness check that a prepare runs. Scripts are matched on the whole argument vector, so
// this has to equal what the service runs word for word; GatedRunner compares against it too.
const std::vector<std::string> kProbe = {"docker", "info", "--format", "{{.ServerVersion}}"};

// Fills every byte with one value, so ids built from different bytes are unequal and easy to tell
// apart in a failure message.
fleet::NodeId node(std::uint8_t b) {
  fleet::NodeId::Bytes bytes{};
  bytes.fill(b);
  return fleet::NodeId::from_bytes(bytes);
}
// Beta is the node that normally prepares and commits; Gamma plays the rival that wants the same
// machine.
const fleet::NodeId kBeta = node(0xb0);
const fleet::NodeId kGamma = node(0xc0);

// Replaces the network probe used for a head outside this machine's subnets. It starts out silent,
// so such a head counts as unreachable until a test sets `answer`.
class Reach final : public rendezvous::Reachability {
 public:
  bool answers(std::string_view, std::uint16_t) override {
    ++asked;
    return answer;
  }
  bool answer = false;
  int asked = 0;
};

// Gives a readable placeholder for an accepted prepare, so that comparing it with an expected
// reason fails with a clear text instead of throwing on the wrong variant.
std::string refusal(const PrepareReply& r) {
  if (auto* x = std::get_if<PrepareReply::Refused>(&r.v)) return x->reason;
  return "(prepared)";
}
bool prepared(const PrepareReply& r) { return std::holds_alternative<PrepareReply::Prepared>(r.v); }

// Looks for the flag with its value directly behind it. The scan goes on past a flag with another
// value, which repeated flags such as `--label` need. Writing the bound as `i + 1 < size` keeps an
// empty vector from underflowing.
bool has_pair(const std::vector<std::string>& argv, const std::string& flag, const std::string& value) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag && argv[i + 1] == value) return true;
  return false;
}

// The service is built on the first host() call, not in the constructor, so a test can still
// change the members it is made from. After that, a changed `launch_refusal` or a replaced
// `runner` takes effect only once `service` is reset.
class RankHostTest : public ::testing::Test {
 protected:
  RankHostTest() {
    registries->builtin_tree = &kTree;
    // `docker info` answers like everything else unless a test scripts it.
    runner->otherwise(ScriptedRunner::ok());
  }

  // Builds the service once and returns the same one afterwards, so a reservation survives between
  // calls. It holds the same runner, reach and clock objects as the fixture, which is why scripts
  // added or time advanced later still reach it.
  RankService& host() {
    if (!service) {
      rankservice::RankServiceInputs in;
      in.registries = registries;
      in.snapshot = host::HostSnapshot{"/home/u", "/home/u/.cache/huggingface", {}, std::pair(1000u, 1000u)};
      // The addresses and the launch refusal are copied here, so later edits to the fixture's
      // members do not change the facts of a service that already exists.
      in.node = std::make_shared<const identity::NodeFacts>(
          identity::NodeFacts{.addresses = addresses, .cannot_launch = launch_refusal});
      in.processes = runner;
      in.reach = reach;
      // Pairs the interface eth1 with its RDMA device. The rank command gets NCCL_IB_HCA from this
      // once eth1 has been picked as the way to the head.
      in.rdma = {{"eth1", "mlx5_0"}};
      in.clock = clock;
      service.emplace(std::move(in));
    }
    return *service;
  }

  // Resolves the recipe through the same registries the host uses, so the result is the
  // fingerprint the host computes for itself and an assignment carrying it passes the comparison.
  std::string hash() { return registries->resolve(registry::RecipeRef::parse("model-a")).value().content_hash(); }

  cluster::RankAssignment assignment(std::string master = "10.0.0.1") {
    return cluster::RankAssignment{kBeta, 1, 2, std::move(master), 29500, "model-a", hash(), {}};
  }

  // Counts the `docker run` calls among everything recorded. The size check comes first because a
  // shorter vector has no element 1 to compare.
  std::size_t runs() {
    auto all = runner->argvs();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& a) { return a.size() > 1 && a[1] == "run"; }));
  }

  std::shared_ptr<registry::RegistrySet> registries = std::make_shared<registry::RegistrySet>();
  std::vector<fleet::NodeAddress> addresses = {{"eth1", "10.0.0.2", 24, fleet::LinkClass::Roce, 200000, true},
                                               {"wlan0", "192.168.1.5", 24, fleet::LinkClass::Wireless, {}, false}};
  // Empty means this machine can run models. A text here makes a prepare refuse with that text as
  // the reason.
  std::optional<std::string> launch_refusal;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Reach> reach = std::make_shared<Reach>();
  // Time stands still unless a test advances it, which is what makes the reservation's remaining
  // seconds exact.
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  std::optional<RankService> service;
};

// Renders the same assignment directly and through a preview, and expects both to describe one
// command without the runner being used.
TEST_F(RankHostTest, TheRankCommandCarriesItsPlaceAndTheInterfaceTowardsTheHead) {
  auto cmd = host().render_rank(assignment());
  ASSERT_TRUE(cmd.ok()) << cmd.error().alternate();
  const auto argv = cmd->to_argv();
  EXPECT_TRUE(has_pair(argv, "--rank", "1"));
  EXPECT_TRUE(has_pair(argv, "--world-size", "2"));
  EXPECT_TRUE(has_pair(argv, "--master-addr", "10.0.0.1"));
  EXPECT_TRUE(has_pair(argv, "--master-port", "29500"));
  EXPECT_TRUE(has_pair(argv, "--name", "corvane-model-a-rank1"));
  EXPECT_TRUE(has_pair(argv, "--label", "io.corvanectl.managed=1"));
  EXPECT_TRUE(has_pair(argv, "--label", "io.corvanectl.recipe=model-a"));
  EXPECT_EQ(cmd->env.at("NCCL_SOCKET_IFNAME"), "eth1");
  EXPECT_EQ(cmd->env.at("NCCL_IB_HCA"), "mlx5_0");

  // A head on none of this machine's subnets: the command keeps the translation's environment.
  auto away = host().render_rank(assignment("172.16.0.1"));
  ASSERT_TRUE(away.ok()) << away.error().alternate();
  EXPECT_FALSE(away->env.contains("NCCL_SOCKET_IFNAME"));

  auto shown = host().preview(assignment());
  ASSERT_TRUE(shown.ok()) << shown.error().alternate();
  // What an operator is shown must be the command that would be run, so the preview is compared
  // with the display form of the rendered command.
  EXPECT_EQ(shown->command, cmd->display());
  EXPECT_EQ(shown->unmapped, std::vector<std::string>{"custom_knob"});
  EXPECT_TRUE(runner->argvs().empty());  // rendering starts nothing
}

TEST_F(RankHostTest, AnAssignmentThisMachineCannotRenderIsRefusedWithItsReason) {
  // The expected texts quote this node's own fingerprint, so it is taken from the registry instead
  // of being written out and going stale when the recipe text changes.
  const std::string own = hash();
  // Starts from a valid assignment and applies one change, so each refusal can only come from the
  // field that was altered.
  auto with = [&](auto change) {
    auto a = assignment();
    change(a);
    return a;
  };
  struct Case {
    std::string what;
    cluster::RankAssignment a;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no fingerprint sent", with([](auto& a) { a.recipe_hash.clear(); }),
       "recipe model-a differs between nodes: head has (none sent), this node has " + own +
           ". Update both to the same corvanectl before launching."},
      {"another fingerprint", with([](auto& a) { a.recipe_hash = "abc"; }),
       "recipe model-a differs between nodes: head has abc, this node has " + own +
           ". Update both to the same corvanectl before launching."},
      {"two setting errors",
       with([](auto& a) {
         // Two bad settings at once show that the check collects its errors and joins them with a
         // semicolon instead of stopping at the first.
         a.settings = {{"nope_a", {std::int64_t{1}}}, {"nope_b", {std::int64_t{2}}}};
       }),
       "this node will not accept those settings: `nope_a` is not a setting this agent understands; `nope_b` is not a "
       "setting this agent understands"},
      {"a rank outside the world", with([](auto& a) { a.rank = 2; }),
       "rendering rank 2 of model-a: rank 2 is outside a world of 2 ranks"},
  };
  // Compares the whole chain of causes, not just the outer message, since this text is what the
  // other node gets to see. The out-of-range case uses rank 2 of 2, the first invalid value, as
  // ranks count from 0.
  for (const Case& c : cases) {
    auto r = host().render_rank(c.a);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().alternate(), c.want) << c.what;
  }
  auto unknown = host().render_rank(with([](auto& a) { a.recipe = "nope"; }));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "this node does not ship recipe nope");
  // Two links in the chain: the general message and the registry's own cause beneath it.
  EXPECT_EQ(unknown.error().chain().size(), 2u) << unknown.error().alternate();
  // An absolute path is refused for its form, whether or not such a file exists, because a rank's
  // recipe has to come from the registry both nodes share.
  auto path = host().render_rank(with([](auto& a) { a.recipe = "/etc/passwd"; }));
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().alternate(),
            "this node does not ship recipe /etc/passwd: a rank's recipe must be a registry recipe, not a file path");
  // An address that is not a plain host fails while the command is being rendered, so no command
  // is returned. Only the outer message is fixed here; the cause is left open.
  auto bad_addr = host().render_rank(with([](auto& a) { a.master_addr = "head.example; rm -rf /"; }));
  ASSERT_FALSE(bad_addr.ok());
  EXPECT_EQ(bad_addr.error().message(), "rendering rank 1 of model-a");
}

TEST_F(RankHostTest, RecipeFingerprintAndPort) {
  EXPECT_EQ(host().recipe_hash("model-a").value(), hash());
  // An unusable port and an absent one both give an empty optional inside a successful result;
  // only an unknown recipe is an error. As `no-port` yields nothing, there is no fallback, and the
  // 8000 of `model-a` must come from its recipe.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> ports = {
      {"model-a", 8000}, {"port-text", std::nullopt}, {"port-huge", std::nullopt}, {"no-port", std::nullopt}};
  for (const auto& [recipe, want] : ports) EXPECT_EQ(host().recipe_port(recipe).value(), want) << recipe;
  auto missing = host().recipe_port("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "this node does not ship recipe nope");
}

// Walks through the checks of a prepare one at a time, clearing each obstacle before the next is
// set up. A refused prepare must leave no reservation behind.
TEST_F(RankHostTest, PrepareChecksTheMachineBeforeItReserves) {
  {
    // Has to be set before the first host() call, since the service copies it when it is built.
    launch_refusal = "no accelerator";
    EXPECT_EQ(refusal(host().prepare(kBeta, "e1", assignment())), "this node cannot run models: no accelerator");
    // Drops the service that copied the refusal; the next host() call then builds one from the
    // cleared value.
    service.reset();
    launch_refusal.reset();
  }
  runner->on(kProbe, ScriptedRunner::exit(1, "Cannot connect to the Docker daemon"));
  EXPECT_EQ(refusal(host().prepare(kBeta, "e1", assignment())), "the container runtime is not answering on this node");
  // A daemon that answers with an error and a missing docker binary look the same to the caller:
  // either way the runtime is not answering.
  runner->on(kProbe, ScriptedRunner::not_found());
  EXPECT_EQ(refusal(host().prepare(kBeta, "e1", assignment())), "the container runtime is not answering on this node");

  // A fresh runner leaves the failing probe scripts behind. The service has to be rebuilt as well,
  // because the old one still holds the previous runner.
  runner = std::make_shared<ScriptedRunner>();
  runner->otherwise(ScriptedRunner::ok());
  service.reset();
  // Off every subnet and silent: unreachable, with the explanation naming this machine's subnets.
  EXPECT_EQ(refusal(host().prepare(kBeta, "e1", assignment("172.16.0.1"))),
            rendezvous::explain("172.16.0.1", addresses));
  // Off every subnet but answering the probe: it passes.
  reach->answer = true;
  EXPECT_TRUE(prepared(host().prepare(kBeta, "e1", assignment("172.16.0.1"))));
  // A render failure is the reason with its causes.
  auto a = assignment();
  // Beta already holds the reservation for e1 at this point. Repeating the same node and epoch
  // gets past the reservation check, so the refusal seen is the one from rendering.
  a.recipe = "nope";
  EXPECT_TRUE(refusal(host().prepare(kBeta, "e1", a)).starts_with("this node does not ship recipe nope: "));
}

// Follows one reservation across its expiry. The fractional first step shows how the remaining
// time is rounded.
TEST_F(RankHostTest, OneReservationHeldForSixHundredSeconds) {
  EXPECT_TRUE(prepared(host().prepare(kBeta, "e1", assignment())));
  // 600 s minus 10.5 s leaves 589.5 s, which the refusal reports as 589: the fraction is cut off,
  // not rounded up.
  clock->advance(10500ms);
  EXPECT_EQ(refusal(host().prepare(kGamma, "f1", assignment())),
            "this node is already reserved for a launch of model-a; abort that launch, or wait 589s for the "
            "reservation to lapse, before starting another");
  // The same launch again moves the expiry to 600 s after it.
  EXPECT_TRUE(prepared(host().prepare(kBeta, "e1", assignment())));
  // The repeated prepare at 10.5 s moved the expiry to 610.5 s. The clock now reads 609.5 s, so
  // the machine is still held, although the first expiry at 600 s has passed.
  clock->advance(599s);
  EXPECT_FALSE(prepared(host().prepare(kGamma, "f1", assignment())));
  // Now exactly 610.5 s: the reservation has lapsed at the limit itself, not one tick later.
  clock->advance(1s);
  EXPECT_TRUE(prepared(host().prepare(kGamma, "f1", assignment())));
  // Gamma has taken the machine under f1, so both the node and the epoch of this commit are wrong.
  // The answer speaks of the node, which shows that ownership is checked before the epoch.
  auto late = host().commit(kBeta, "e1");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().alternate(),
            "this node is reserved by another node; only the node that prepared it can commit or abort it");
}

TEST_F(RankHostTest, OnlyTheNodeThatPreparedMaySpendTheReservation) {
  ASSERT_TRUE(prepared(host().prepare(kBeta, "e1", assignment())));
  // Another node, even one that knows the epoch, can neither take the machine nor free it.
  EXPECT_FALSE(prepared(host().prepare(kGamma, "e1", assignment())));
  // An abort by the wrong node reports nothing, so its lack of effect is proved further down,
  // where Beta's commit still finds the reservation.
  host().abort(kGamma, "e1");
  auto stolen = host().commit(kGamma, "e1");
  ASSERT_FALSE(stolen.ok());
  EXPECT_EQ(stolen.error().alternate(),
            "this node is reserved by another node; only the node that prepared it can commit or abort it");
  EXPECT_EQ(runs(), 0u);

  // The right node with the wrong epoch is refused too, and the refusal names the epoch being
  // held. It must not use up the reservation, since the commit for e1 below has to succeed.
  auto other_epoch = host().commit(kBeta, "e2");
  ASSERT_FALSE(other_epoch.ok());
  EXPECT_EQ(other_epoch.error().alternate(), "this node is holding a reservation for e1, not e2");

  // Past the expiry, with no other prepare, the commit still starts the rank.
  clock->advance(700s);
  // Expiry only lets another prepare take over; it does not cancel the reservation by itself. At
  // 700 s nobody else has claimed the machine, so its owner can still commit.
  auto started = host().commit(kBeta, "e1");
  ASSERT_TRUE(started.ok()) << started.error().alternate();
  EXPECT_EQ(*started, "corvane-model-a-rank1");
  auto argvs = runner->argvs();
  // Guards the `size() - 2` index below, which would wrap around on a shorter list.
  ASSERT_GE(argvs.size(), 2u);
  // The forced removal comes right before the run, because docker refuses to start a container
  // under a name that a leftover one still has.
  EXPECT_EQ(argvs[argvs.size() - 2], (std::vector<std::string>{"docker", "rm", "-f", "corvane-model-a-rank1"}));
  EXPECT_EQ(argvs.back(), host().render_rank(assignment()).value().to_argv());

  // A successful commit spends the reservation, so a repeated one cannot start the rank twice.
  auto again = host().commit(kBeta, "e1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().alternate(), "this node has no reservation for e1; prepare first");

  ASSERT_TRUE(prepared(host().prepare(kBeta, "e3", assignment())));
  // The clock does not move between the abort and Gamma's prepare, so it is the abort that frees
  // the machine, not the expiry.
  host().abort(kBeta, "e3");
  EXPECT_TRUE(prepared(host().prepare(kGamma, "f1", assignment())));
}

// A commit gives up its reservation even when the start fails. Otherwise the machine would stay
// blocked until the expiry for a launch that is already lost.
TEST_F(RankHostTest, AFailedStartLeavesTheMachineFree) {
  // Rendered first so that the scripts match the exact `docker run` vector; the removal before it
  // still gets the default success.
  const auto run = host().render_rank(assignment()).value().to_argv();
  // Scripts of one vector are used in order.
  runner->on(run, ScriptedRunner::exit(125, "  image not found\n"));
  runner->on(run, ScriptedRunner::not_found());
  ASSERT_TRUE(prepared(host().prepare(kBeta, "e1", assignment())));
  // Takes the first script. The blanks and the newline around docker's error output are trimmed
  // before it goes into the message.
  auto failed = host().commit(kBeta, "e1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().alternate(), "docker run exited 125: image not found");
  auto again = host().commit(kBeta, "e1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().alternate(), "this node has no reservation for e1; prepare first");

  // The second prepare succeeds straight away, and its commit takes the other script, where docker
  // cannot be started at all. That is reported differently from a run that exited with an error.
  ASSERT_TRUE(prepared(host().prepare(kBeta, "e2", assignment())));
  auto unstarted = host().commit(kBeta, "e2");
  ASSERT_FALSE(unstarted.ok());
  EXPECT_EQ(unstarted.error().message(), "starting the rank");
}

// Holds every `docker info` until two prepares are inside it, so that both have passed the
// first look at the reservation before either stores one.
class GatedRunner final : public ScriptedRunner {
 public:
  // Counts callers under the lock and lets them go once two have arrived. The count is not lowered
  // again, so later probes pass at once. The lock ends with the block, before the base class is
  // called.
  base::Result<io::process::ProcessOutput> run(const std::vector<std::string>& argv) override {
    if (argv == kProbe) {
      std::unique_lock lock(mu_);
      ++inside_;
      cv_.notify_all();
      // The limit is in real time, so if only one prepare ever reaches the probe the test fails on
      // its expectations after 10 s instead of hanging.
      cv_.wait_for(lock, 10s, [&] { return inside_ >= 2; });
    }
    return ScriptedRunner::run(argv);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

// Covers the gap between the first look at the reservation and storing one: the service has to
// look again when it stores, or both callers would win.
TEST_F(RankHostTest, TwoConcurrentPreparesCannotBothReserve) {
  auto gated = std::make_shared<GatedRunner>();
  gated->otherwise(ScriptedRunner::ok());
  runner = gated;
  // Called before the threads start, because host() builds the service lazily without a lock and
  // must not be entered by two threads at once.
  RankService& h = host();
  const auto a = assignment();
  PrepareReply first, second;
  std::thread one([&] { first = h.prepare(kBeta, "e1", a); });
  std::thread two([&] { second = h.prepare(kGamma, "f1", a); });
  // Both joins must come before the replies are read, as the threads write them without any lock.
  one.join();
  two.join();
  // Two booleans that differ mean exactly one winner. Which thread wins is left to the scheduler,
  // so the loser is picked afterwards.
  EXPECT_NE(prepared(first), prepared(second)) << refusal(first) << " / " << refusal(second);
  const std::string loser = prepared(first) ? refusal(second) : refusal(first);
  EXPECT_TRUE(loser.starts_with("this node is already reserved for a launch of model-a")) << loser;
}

TEST_F(RankHostTest, ARankTouchesOnlyRankContainersOfThisProgram) {
  // Each name breaks one part of the pattern: an upper-case letter, nothing after the prefix,
  // another prefix, no rank suffix, a suffix without its number, an empty recipe name, and a space
  // in the recipe.
  const std::vector<std::string> foreign = {"corvane-Model-rank0", "corvane-", "other-rank0", "corvane-model-a",
                                            "corvane-model-a-rank", "corvane--rank0", "corvane-model a-rank0"};
  for (const std::string& name : foreign) {
    EXPECT_FALSE(rankservice::is_rank_container(name)) << name;
    // For a foreign name, liveness is a plain false rather than an error, while stopping it is
    // refused outright.
    EXPECT_FALSE(host().is_alive(name).value()) << name;
    auto stopped = host().stop(name);
    ASSERT_FALSE(stopped.ok()) << name;
    EXPECT_EQ(stopped.error().alternate(), "refusing to stop `" + name +
                                               "`: a rank may only stop a container this fleet launched, and that "
                                               "name is not one");
  }
  // The name alone decides, so docker is asked nothing about these containers.
  EXPECT_TRUE(runner->argvs().empty());
}

TEST_F(RankHostTest, StopProvesTheContainerIsARankOfThisProgramBeforeRemovingIt) {
  // Must match the service's format string exactly or the scripts below will not apply. It prints
  // the two labels on one line with a tab between them.
  const std::string labels =
      "{{index .Config.Labels \"io.corvanectl.managed\"}}\t{{index .Config.Labels \"io.corvanectl.recipe\"}}";
  auto inspect = [&](const std::string& name) {
    return std::vector<std::string>{"docker", "inspect", "-f", labels, name};
  };
  auto rm = [](const std::string& name) { return std::vector<std::string>{"docker", "rm", "-f", name}; };
  // A single-node launch of a recipe whose own name ends like a rank, and a container of
  // another program named like one: both are refused, and nothing is removed.
  runner->on(inspect("corvane-odd-rank1"), ScriptedRunner::ok("1\todd-rank1\n"));
  // Both labels print as empty, so nothing marks this container as managed by the program,
  // although its name has the right shape.
  runner->on(inspect("corvane-x-rank0"), ScriptedRunner::ok("\t\n"));
  // For the first name, the recipe label says `odd-rank1`, while a rank called corvane-odd-rank1
  // would belong to recipe `odd`. The label and the name have to agree, not merely both be
  // present.
  for (const std::string name : {"corvane-odd-rank1", "corvane-x-rank0"}) {
    auto r = host().stop(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(r.error().alternate().starts_with("refusing to stop `" + name + "`")) << name;
  }
  for (const auto& argv : runner->argvs()) EXPECT_NE(argv[1], "rm");

  // Managed is 1 and the recipe label equals the part of the name between the prefix and the rank
  // suffix, so this one may be removed.
  runner->on(inspect("corvane-model-a-rank1"), ScriptedRunner::ok("1\tmodel-a\n"));
  EXPECT_TRUE(host().stop("corvane-model-a-rank1").ok());
  EXPECT_EQ(runner->argvs().back(), rm("corvane-model-a-rank1"));

  // Already gone, whether the inspection or the removal finds out.
  runner->on(inspect("corvane-model-a-rank2"),
             ScriptedRunner::exit(1, "Error: No such container: corvane-model-a-rank2"));
  EXPECT_TRUE(host().stop("corvane-model-a-rank2").ok());
  // The container vanishes between the inspection and the removal. Stop aims at it being gone, so
  // docker's complaint that it does not exist counts as success.
  runner->on(inspect("corvane-model-a-rank3"), ScriptedRunner::ok("1\tmodel-a\n"));
  runner->on(rm("corvane-model-a-rank3"), ScriptedRunner::exit(1, "Error: No such container: corvane-model-a-rank3"));
  EXPECT_TRUE(host().stop("corvane-model-a-rank3").ok());

  runner->on(inspect("corvane-model-a-rank4"), ScriptedRunner::ok("1\tmodel-a\n"));
  // Any other failed removal is an error, since the container may still be running. The message
  // carries the trimmed output of docker.
  runner->on(rm("corvane-model-a-rank4"), ScriptedRunner::exit(1, " daemon busy \n"));
  auto failed = host().stop("corvane-model-a-rank4");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().alternate(), "docker rm exited 1: daemon busy");

  // When docker cannot be started, nothing is known about the container, so stop must not report
  // it as gone.
  runner->on(inspect("corvane-model-a-rank5"), ScriptedRunner::not_found());
  auto unstarted = host().stop("corvane-model-a-rank5");
  ASSERT_FALSE(unstarted.ok());
  EXPECT_EQ(unstarted.error().message(), "stopping the rank");
}

// Separates three answers: running, not running, and unknown because the runtime could not be
// asked.
TEST_F(RankHostTest, LivenessAsksTheRuntime) {
  auto inspect = [](const std::string& name) {
    return std::vector<std::string>{"docker", "inspect", "-f", "{{.State.Running}}", name};
  };
  runner->on(inspect("corvane-model-a-rank0"), ScriptedRunner::ok(" true\n"));
  runner->on(inspect("corvane-model-a-rank1"), ScriptedRunner::ok("false\n"));
  // A container docker does not know is dead for this purpose, so the failed inspection gives
  // false and not an error.
  runner->on(inspect("corvane-model-a-rank2"), ScriptedRunner::exit(1, "No such object"));
  runner->on(inspect("corvane-model-a-rank3"), ScriptedRunner::not_found());
  EXPECT_TRUE(host().is_alive("corvane-model-a-rank0").value());
  EXPECT_FALSE(host().is_alive("corvane-model-a-rank1").value());
  EXPECT_FALSE(host().is_alive("corvane-model-a-rank2").value());
  // Without docker there is no evidence either way. An error keeps the caller from taking a broken
  // runtime for a dead rank.
  auto unknown = host().is_alive("corvane-model-a-rank3");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "asking the container runtime about a rank");
}

}  // namespace
