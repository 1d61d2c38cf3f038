// The session's launch operations end to end against a fake `docker` first on PATH: the
// exact argument vectors, the replies the page gets, the order of launch control's checks,
// and a docker that never answers costing its time limit and nothing more.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/launch/docker.hpp"
#include "agent/browser/session/ops/cluster.hpp"
#include "agent/browser/session/ops/local.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "core/settings/caution.hpp"
#include "../launch/fake_docker.hpp"
#include "support/recipe.hpp"

using namespace std::chrono_literals;

namespace {

using msg::ClientMsg;
using msg::error::AgentError;
using msg::server::ServerMsg;
using session::ops::LaunchDeps;
using Argvs = std::vector<std::vector<std::string>>;

const std::string& kModelA = testsupport::kModelAHead;
// A well-formed recipe whose runtime is another engine, so a launch of it reaches the recipe check
// and is refused there.
const char kForeign[] =
    "model: org/model-b\n"
    "container: registry.example/other:1.0\n"
    "runtime: other-engine\n";
const builtin::EmbeddedFile kModelAFile{"org/model-a.yaml", kModelA};
const builtin::EmbeddedFile kForeignFile{"org/foreign.yaml", kForeign};
const builtin::EmbeddedEntry kOrgEntries[] = {{nullptr, &kForeignFile}, {nullptr, &kModelAFile}};
const builtin::EmbeddedDir kOrg{"org", kOrgEntries};
// The root holds one directory, `org`, which holds both recipe files. The tests ask for `model-a`
// and `foreign`, so an id carries neither the directory nor the extension.
const builtin::EmbeddedEntry kRootEntries[] = {{&kOrg, nullptr}};
const builtin::EmbeddedDir kTree{"", kRootEntries};

// The parse result is unwrapped unchecked, so pass ids known to be valid.
id::RecipeId rid(std::string_view s) { return id::RecipeId::parse(s).value(); }

// Unwraps an error reply. Any other reply records a test failure and yields `NotReady`, so the
// caller can carry on; even where `NotReady` is the expected error, the recorded failure still
// fails the test.
AgentError error_of(const ServerMsg& m) {
  const auto* e = std::get_if<ServerMsg::Error>(&m.v);
  if (!e) {
    ADD_FAILURE() << "not an error reply";
    return AgentError{AgentError::NotReady{}};
  }
  return e->error;
}

// Gives each test its own docker log, home directory, launcher and runtime. `deps.node` stays
// unset in `SetUp`; tests that need an accelerator or a node that cannot launch set it themselves.
class LaunchOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto set = std::make_shared<registry::RegistrySet>();
    set->builtin_tree = &kTree;
    // The HuggingFace home lies inside the temporary directory, so the model counts as absent
    // until `cache_model` runs, whatever the machine's real cache holds.
    snapshot = host::HostSnapshot{home.path().string(), (home / "hf").string(), {}, std::pair(1000u, 1000u)};
    launcher = std::make_shared<launcher::docker::DockerLauncher>(snapshot,
                                                                  std::make_shared<io::process::StdProcessRunner>());
    deps.registries = set;
    deps.launcher = launcher;
    // Jobs run on the runtime's own pool with the real clock, so a test that shortens a limit
    // really waits for it.
    deps.jobs = control::Jobs{&rt.blocking(), runtime::std_clock(), {}};
  }
  // Follows the HuggingFace cache layout, in which `org/model-a` becomes `models--org--model-a`.
  // The content is a dummy, which is enough for the launches here to proceed.
  void cache_model() {
    testsupport::write_file(home / "hf/hub/models--org--model-a/snapshots/abc/model.safetensors", "weights");
  }
  ServerMsg await(runtime::Task<ServerMsg> t) { return rt.block_on(std::move(t)); }
  // Built by the same launcher the operations use, so a comparison shows that docker received the
  // launcher's command, not that the command itself is right.
  std::vector<std::string> expected_run(const recipe::Recipe& r, const settings::SettingMap& s = {}) {
    return launcher->command(r, s).value().to_argv();
  }

  // Members are destroyed in reverse order: `deps`, which points at the runtime's pool, goes
  // before `rt`, and both go before the temporary home and the fake docker.
  testsupport::FakeDocker docker;
  testsupport::TempDir home;
  host::HostSnapshot snapshot;
  std::shared_ptr<launcher::docker::DockerLauncher> launcher;
  runtime::Runtime rt{2};
  LaunchDeps deps;
  std::vector<std::string> denied;
};

TEST_F(LaunchOps, PreviewShowsTheCommandAndStartsNothing) {
  settings::SettingMap s{{"max_model_len", {std::int64_t{4096}}}};
  ServerMsg m = session::ops::preview(deps, ClientMsg::Preview{7, rid("model-a"), s, std::nullopt}, denied);
  const auto& p = std::get<ServerMsg::Preview>(m.v);
  EXPECT_EQ(p.id, 7u);
  EXPECT_EQ(p.command, launcher->command(testsupport::parse_recipe(kModelA), s).value().display());
  EXPECT_EQ(p.on, std::nullopt);
  // The model was never cached either, so a preview does not depend on the cache.
  EXPECT_TRUE(docker.calls().empty());

  // A node that cannot launch still previews; refusals of settings are noted by key.
  deps.node = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{.cannot_launch = "client mode"});
  // Both settings are reported instead of stopping at the first. `denied` receives `api_key`
  // alone: `nonsense` is an error too, but not a denied key.
  settings::SettingMap bad{{"api_key", {std::string("sk-1")}}, {"nonsense", {true}}};
  AgentError e = error_of(session::ops::preview(deps, {8, rid("model-a"), bad, std::nullopt}, denied));
  ASSERT_TRUE(std::holds_alternative<AgentError::BadSettings>(e.v));
  EXPECT_EQ(std::get<AgentError::BadSettings>(e.v).errors.size(), 2u);
  EXPECT_EQ(denied, std::vector<std::string>{"api_key"});
  EXPECT_EQ(error_of(session::ops::preview(deps, {9, rid("no-such"), {}, std::nullopt}, denied)),
            (AgentError{AgentError::UnknownRecipe{"no-such"}}));
}

TEST_F(LaunchOps, LaunchRemovesTheOldContainerThenRunsAndNamesTheEndpoint) {
  cache_model();
  // The removal fails as it would on a first launch, and the launch must still go on to `docker
  // run`.
  docker.answer("rm", "", 1, "Error: No such container: corvane-model-a");  // ignored
  docker.answer("run", "f00d\n");
  ServerMsg m = await(session::ops::launch(deps, {3, rid("model-a"), {}, std::nullopt}, denied));
  ASSERT_TRUE(std::holds_alternative<ServerMsg::Started>(m.v));
  EXPECT_EQ(std::get<ServerMsg::Started>(m.v),
            (ServerMsg::Started{3, rid("model-a"), "corvane-model-a", "http://localhost:8000/v1", std::nullopt,
                                std::nullopt}));
  Argvs want{{"docker", "rm", "-f", "corvane-model-a"}, expected_run(testsupport::parse_recipe(kModelA))};
  EXPECT_EQ(docker.calls(), want);
  // `expected_run` comes from the launcher, so this separately pins that the second call is a
  // `run`.
  EXPECT_EQ(want[1][1], "run");
}

TEST_F(LaunchOps, LaunchFailuresCarryDockersWordsOrTheCacheAdvice) {
  // Without the model in the cache nothing is started at all.
  AgentError absent = error_of(await(session::ops::launch(deps, {1, rid("model-a"), {}, std::nullopt}, denied)));
  EXPECT_EQ(absent, (AgentError{AgentError::LaunchFailed{
                        "the model `org/model-a` is not in this machine's HuggingFace cache (" + snapshot.hf_home +
                        "). The launch runs offline, so it cannot download it — fetch it first with `hf download "
                        "org/model-a`."}}));
  EXPECT_TRUE(docker.calls().empty());

  // With the model cached, the same request gets past the cache check, which leaves docker's own
  // failure as the outcome.
  cache_model();
  // The padding is deliberate: the reply must carry the exit status followed by the trimmed words,
  // `docker run exited 125: docker: invalid reference format.`
  docker.answer("run", "", 125, "\n docker: invalid reference format.  \n");
  AgentError failed = error_of(await(session::ops::launch(deps, {2, rid("model-a"), {}, std::nullopt}, denied)));
  EXPECT_EQ(failed, (AgentError{AgentError::LaunchFailed{"docker run exited 125: docker: invalid reference format."}}));
  EXPECT_EQ(docker.calls().size(), 2u);  // the removal ran before the failing start
}

TEST_F(LaunchOps, LaunchChecksRunInOrderAndTheCautionRefusesOnUnifiedMemory) {
  // Caching the model first means the refusals below cannot come from the cache check.
  cache_model();
  deps.node = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{.accelerator = "NVIDIA GB10"});
  settings::SettingMap risky{{"gpu_memory_utilization", {0.9}}};
  AgentError e = error_of(await(session::ops::launch(deps, {1, rid("model-a"), risky, std::nullopt}, denied)));
  const auto& bad = std::get<AgentError::BadSettings>(e.v);
  ASSERT_EQ(bad.errors.size(), 1u);
  const auto& d = std::get<settings::SettingError::Denied>(bad.errors[0].detail);
  EXPECT_EQ(d.key, "gpu_memory_utilization");
  // The reason shown to the page must be the caution's own text for this accelerator and value, so
  // rewording it there needs no change here.
  EXPECT_EQ(d.reason, settings::caution::caution("gpu_memory_utilization", "NVIDIA GB10", 0.9));
  EXPECT_EQ(denied, std::vector<std::string>{"gpu_memory_utilization"});
  EXPECT_TRUE(docker.calls().empty());
  // The same setting previews, and 0.88 launches.
  EXPECT_TRUE(std::holds_alternative<ServerMsg::Preview>(
      session::ops::preview(deps, {2, rid("model-a"), risky, std::nullopt}, denied).v));
  // 0.9 is refused and 0.88 accepted, which places the ceiling between them without fixing it
  // here.
  settings::SettingMap safe{{"gpu_memory_utilization", {0.88}}};
  EXPECT_TRUE(std::holds_alternative<ServerMsg::Started>(
      await(session::ops::launch(deps, {3, rid("model-a"), safe, std::nullopt}, denied)).v));

  // A recipe for another engine is refused by the recipe check, before any setting is read.
  AgentError foreign = error_of(await(session::ops::launch(deps, {4, rid("foreign"), risky, std::nullopt}, denied)));
  // The risky setting is sent along on purpose: were settings checked first, the reply would be
  // `BadSettings`.
  EXPECT_TRUE(std::holds_alternative<AgentError::NotLaunchable>(foreign.v));
  // A node that cannot launch says why even for a recipe that does not exist.
  deps.node = std::make_shared<const identity::NodeFacts>(
      identity::NodeFacts{.accelerator = "NVIDIA GB10", .cannot_launch = "this agent runs in --client mode"});
  // Three things are wrong at once: the node, the recipe and the setting. The reply names the
  // node, so with the case above the order is node, recipe, settings.
  EXPECT_EQ(error_of(await(session::ops::launch(deps, {5, rid("no-such"), risky, std::nullopt}, denied))),
            (AgentError{AgentError::NotLaunchable{rid("no-such"), "this agent runs in --client mode"}}));
}

TEST_F(LaunchOps, StopFindsTheLabelledContainersOrFallsBackToTheName) {
  // The blank line and the padding must vanish: both ids go trimmed into a single `docker stop`,
  // with no empty argument.
  docker.answer("ps", "abc123\n\n  def456 \n");
  ServerMsg m = await(session::ops::stop(deps, {4, rid("model-a"), std::nullopt}));
  EXPECT_EQ(std::get<ServerMsg::Stopped>(m.v), (ServerMsg::Stopped{4, rid("model-a"), std::nullopt, std::nullopt}));
  EXPECT_EQ(docker.calls(), (Argvs{{"docker", "ps", "-q", "--filter", "label=io.corvanectl.recipe=model-a"},
                                  {"docker", "stop", "abc123", "def456"}}));

  // An id no recipe source knows still reaches docker, by its conventional name.
  docker.answer("ps", "");
  // An empty listing leads to the name `corvane-` plus the id. When that stop fails, docker's
  // trimmed words are the whole detail, without the exit status that a failed `run` puts in front.
  docker.answer("stop", "", 1, "Error response from daemon: No such container: corvane-gone\n");
  AgentError e = error_of(await(session::ops::stop(deps, {5, rid("gone"), std::nullopt})));
  EXPECT_EQ(e, (AgentError{AgentError::LaunchFailed{"Error response from daemon: No such container: corvane-gone"}}));
  // The log still holds the two calls of the first stop, so the last entry is the one to look at.
  EXPECT_EQ(docker.calls().back(), (std::vector<std::string>{"docker", "stop", "corvane-gone"}));
}

TEST_F(LaunchOps, StatusReadsNamesAndStatusesOfManagedContainers) {
  // Covers the awkward lines: empty and whitespace-only ones are skipped, a third tab-separated
  // field is dropped along with the carriage return, and a line without a tab gets an empty
  // status.
  docker.answer("ps",
                "corvane-model-a\tUp 3 minutes\n\n   \ncorvane-qwen-7b-rank1\tUp 1 second\textra\r\n"
                "corvane-\tExited (0)\nother-container\n");
  ServerMsg m = await(session::ops::status(deps, {6, std::nullopt}));
  const auto& running = std::get<ServerMsg::Status>(m.v).running;
  // The recipe is whatever follows `corvane-`, so `corvane-qwen-7b-rank1` gives `qwen-7b-rank1`,
  // suffix included. Nothing after the prefix, or no prefix at all, gives no recipe, yet the
  // container is still listed.
  std::vector<msg::RunningLaunch> want{{"corvane-model-a", rid("model-a"), "Up 3 minutes"},
                                       {"corvane-qwen-7b-rank1", rid("qwen-7b-rank1"), "Up 1 second"},
                                       {"corvane-", std::nullopt, "Exited (0)"},
                                       {"other-container", std::nullopt, ""}};
  EXPECT_EQ(running, want);
  EXPECT_EQ(docker.calls(), (Argvs{{"docker", "ps", "--filter", "label=io.corvanectl.managed=1", "--format",
                                    "{{.Names}}\t{{.Status}}"}}));

  // A failed listing is reported as `DockerUnavailable`, whereas a failed `run` or `stop` is
  // `LaunchFailed`.
  docker.answer("ps", "", 1, "Cannot connect to the Docker daemon\n");
  EXPECT_EQ(error_of(await(session::ops::status(deps, {7, std::nullopt}))),
            (AgentError{AgentError::DockerUnavailable{"Cannot connect to the Docker daemon"}}));
}

TEST_F(LaunchOps, ADockerThatDoesNotAnswerCostsTheLimitWhileOtherRequestsAreServed) {
  docker.hang("ps");
  // Short because the real clock is in use; the same figure must reappear in the error text below.
  deps.jobs.limits.running = 300ms;
  std::promise<ServerMsg> hung;
  auto waiting = hung.get_future();
  // The lambda captures nothing and takes pointers as parameters, because a coroutine copies its
  // parameters into its frame, while captures would stay in the lambda object. `deps` and `hung`
  // must outlive the task.
  auto task = [](const LaunchDeps* d, std::promise<ServerMsg>* out) -> runtime::Task<> {
    out->set_value(co_await session::ops::status(*d, {1, std::nullopt}));
  };
  runtime::spawn(rt.executor(), "hung status", task(&deps, &hung));
  // Meanwhile another request is answered at once.
  EXPECT_TRUE(std::holds_alternative<ServerMsg::Preview>(
      session::ops::preview(deps, {2, rid("model-a"), {}, std::nullopt}, denied).v));
  // The 20 s is a generous bound for a slow machine; the reply is due after about 300 ms.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(error_of(waiting.get()),
            (AgentError{AgentError::LaunchFailed{
                "the launcher task did not complete: listing the running launches did not finish within 300 ms"}}));
  docker.release("ps");
  // The reply does not wait for the blocking job, which may still hold its pool thread. This
  // allows it up to 10 s (400 × 25 ms) to finish before the fixture is torn down.
  for (int i = 0; i < 400 && rt.blocking().busy() > 0; ++i) std::this_thread::sleep_for(25ms);
}

TEST_F(LaunchOps, ALaunchReadsItsRecipeOnThePoolWithinItsLimit) {
  cache_model();
  // The pool's one thread is held: a recipe read there runs out of its time, while one made
  // on the request's worker would go on to the launch and its own limit.
  runtime::BlockingPool held_pool{runtime::PoolOptions{1}};
  std::promise<void> release;
  // Occupies the single thread until `release` is set. The shared future keeps the closure
  // copyable, which a plain future would not.
  held_pool.submit([held = release.get_future().share()] { held.wait(); });
  // The job pool alone is replaced; the coroutine still runs on `rt`, so the limit can pass and
  // the reply arrive while `held_pool` is stuck.
  deps.jobs.pool = &held_pool;
  deps.jobs.limits.resolve = 300ms;
  // Both limits are equal, so timing cannot tell the two steps apart; the words `reading the
  // recipe` in the error do.
  deps.jobs.limits.launch = 300ms;
  ServerMsg m = await(session::ops::launch(deps, {3, rid("model-a"), {}, std::nullopt}, denied));
  // Released before the checks, so the thread is let go whatever they find.
  release.set_value();
  EXPECT_EQ(error_of(m), (AgentError{AgentError::LaunchFailed{
                             "the launcher task did not complete: reading the recipe did not finish within 300 ms"}}));
  EXPECT_TRUE(docker.calls().empty());
  // Allows up to 10 s for the held job, and any recipe read queued behind it, to finish before
  // `held_pool` goes out of scope.
  for (int i = 0; i < 400 && held_pool.busy() > 0; ++i) std::this_thread::sleep_for(25ms);
}

// A null first argument is how a node without cluster control is represented. Each operation must
// answer with an error reply and not touch the pointer.
TEST(ClusterOps, EveryCeremonyIsNotReadyWithoutClusterControl) {
  runtime::Runtime rt(1);
  const AgentError not_ready{AgentError::NotReady{}};
  auto node = fleet::NodeId::from_bytes({});
  EXPECT_EQ(error_of(rt.block_on(session::ops::preview_cluster(nullptr, {1, rid("a"), {node}, node, {}}))), not_ready);
  EXPECT_EQ(error_of(rt.block_on(session::ops::prepare_cluster(nullptr, {2, rid("a"), {node}, node, {}}))), not_ready);
  EXPECT_EQ(error_of(rt.block_on(session::ops::commit_cluster(nullptr, {3, "e1"}))), not_ready);
  EXPECT_EQ(error_of(rt.block_on(session::ops::abort_cluster(nullptr, {4, "e1"}))), not_ready);
  ServerMsg stop = rt.block_on(session::ops::stop_cluster(nullptr, {5}));
  // For the stop, what is checked is that the reply is an error carrying the request's id, so the
  // page can match it to its request.
  EXPECT_EQ(std::get<ServerMsg::Error>(stop.v).id, 5u);
  rt.shutdown();
}

}  // namespace
