/*
 * Checks how a launch request becomes docker commands, warnings and a final report. The first
 * tests call the helpers directly: option parsing, rank placement, warnings, cache advice and the
 * check that a container stayed up. The fixture's tests then run the whole handler against
 * scripted replies and compare the recorded commands, which for a full launch are the GPU query,
 * pull, remove, run and listing, in that order. Output text, sleeps and free space live in the
 * fake host, so a test that launches more than once has to clear what it compares.
 */
#include "core/launch.hpp"

#include <gtest/gtest.h>

#include "core/telemetry/nvidia.hpp"
#include "support/fake_host.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"
#include "support/recipe.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeHost;
using Sleeps = std::vector<std::chrono::milliseconds>;
using scalar::ScalarValue;
using testsupport::ScriptedRunner;
using Argvs = std::vector<std::vector<std::string>>;

// The text ends inside `defaults`, so a test can append an indented line to add a default or an
// unindented one to add a top-level key. Its 0.9 is above the 0.88 ceiling, so launches on the
// scripted GB10 give a caution.
const std::string kRecipe =
    "model: org/model-a\n"
    "container: registry.example/corvane:1.0\n"
    "runtime: corvane\n"
    "defaults:\n"
    "  port: 8000\n"
    "  gpu_memory_utilization: 0.9\n"
    "  max_model_len: 32768\n";

using testsupport::parse_recipe;

// Success turns into a text that matches no expected message, so a launch that wrongly succeeds
// fails the comparison instead of reading an error that is not there.
std::string error_of(const base::Status& s) { return s.ok() ? "<ok>" : s.error().message(); }

TEST(RunOverrides, ParsedInOrderAndChecked) {
  using launch::overrides;
  // The split is at the first `=`, so "a=b=c" keeps "b=c" as its value. Keys are trimmed, and
  // values are typed as scalars: 1 is an integer, 0.5 a float, while "{x: 1}" stays a string and
  // does not become a map.
  auto layer = overrides({"a=b=c", " b =1", "c=", "d=0.5", "e=true", "f={x: 1}"}, std::nullopt);
  ASSERT_TRUE(layer.ok()) << layer.error().message();
  chain::Layer want = {{"a", ScalarValue::Str("b=c")}, {"b", ScalarValue::Int(1)},     {"c", ScalarValue::Str("")},
                       {"d", ScalarValue::Float(0.5)}, {"e", ScalarValue::Bool(true)}, {"f", ScalarValue::Str("{x: 1}")}};
  EXPECT_EQ(*layer, want);

  auto with_port = overrides({}, 9000);
  ASSERT_TRUE(with_port.ok());
  EXPECT_EQ(*with_port, (chain::Layer{{"port", ScalarValue::Int(9000)}}));

  struct Case {
    std::vector<std::string> options;
    std::optional<std::uint16_t> port;
    std::string error;
  };
  // Duplicates are compared after trimming, so "a=1" and " a =2" collide. A range error, as for 5
  // here, is found while parsing, before any recipe is involved.
  for (const Case& c : std::vector<Case>{
           {{"max_model_len"}, {}, "expected KEY=VALUE, got `max_model_len`"},
           {{"=1"}, {}, "empty key in `=1`"},
           {{"  =1"}, {}, "empty key in `  =1`"},
           {{"a=1", " a =2"}, {}, "`a` was given more than once"},
           {{"port=1"}, 2, "port was given both as `--port` and as `-o port=...`; use one"},
           {{"gpu_memory_utilization=5"}, {}, "`gpu_memory_utilization` must be between 0.1 and 0.95"},
       }) {
    auto r = overrides(c.options, c.port);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RunPlacement, RankOptionsGoTogether) {
  auto make = [](std::optional<std::uint16_t> rank, std::optional<std::uint16_t> world,
                 std::optional<std::string> addr) {
    launch::Request a;
    a.rank = rank;
    a.world_size = world;
    a.master_addr = std::move(addr);
    // Set in every case, even the single-node one, which must still give no placement: the master
    // port does not count as one of the options that go together.
    a.master_port = 29600;
    return launch::placement(a);
  };
  const std::string together = "--rank, --world-size and --master-addr must be given together";
  struct Case {
    base::Result<std::optional<docker::translate::Placement>> got;
    std::string error;
  };
  // Ranks count from 0, so with a world size of 2 the rank 2 is refused while rank 1 is accepted
  // below.
  for (auto& [got, error] : std::vector<Case>{
           {make(0, {}, {}), together},
           {make({}, 2, {}), together},
           {make({}, {}, "10.0.0.1"), together},
           {make(0, 2, {}), together},
           {make(0, 1, "10.0.0.1"), "--world-size must be at least 2 for a multi-node launch"},
           {make(2, 2, "10.0.0.1"), "--rank 2 is out of range for --world-size 2"},
       }) {
    ASSERT_FALSE(got.ok()) << error;
    EXPECT_EQ(got.error().message(), error);
  }
  auto single = make({}, {}, {});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, std::nullopt);
  auto rank1 = make(1, 2, "10.0.0.1");
  ASSERT_TRUE(rank1.ok());
  EXPECT_EQ(*rank1, (docker::translate::Placement{"10.0.0.1", 1, 2, 29600}));
}

TEST(RunWarnings, UnappliedSettingShowsOnlyPlainValuesAndAHint) {
  using launch::unapplied_warning;
  // The engine's own flag name is recognised with hyphens or underscores and leads to the setting
  // key. `max-model-len` is not treated as such a name and gets a "Did you mean" suggestion.
  EXPECT_EQ(unapplied_warning("max-seq-len", "8192"),
            "warning: `max-seq-len` is not a setting this version understands; it will NOT be applied (value: 8192). "
            "That is the engine's flag name; the setting key is `max_model_len`");
  EXPECT_EQ(unapplied_warning("max_seq_len", "8192"),
            "warning: `max_seq_len` is not a setting this version understands; it will NOT be applied (value: 8192). "
            "That is the engine's flag name; the setting key is `max_model_len`");
  EXPECT_EQ(unapplied_warning("max-model-len", "1"),
            "warning: `max-model-len` is not a setting this version understands; it will NOT be applied (value: 1). "
            "Did you mean max_model_len?");
  EXPECT_EQ(unapplied_warning("max_model_le", "x"),
            "warning: `max_model_le` is not a setting this version understands; it will NOT be applied (value: x). "
            "Did you mean max_model_len?");
  EXPECT_EQ(unapplied_warning("zzzzzzzzzzzzzzzzzzzzzz", "a.b_c-1"),
            "warning: `zzzzzzzzzzzzzzzzzzzzzz` is not a setting this version understands; it will NOT be applied "
            "(value: a.b_c-1)");
  // A value is shown only if it is short and plain, as it could be something private. Withheld
  // here are an empty value, one of 17 letters, and ones with a capital, a space, a slash, a colon
  // or a non-ASCII letter; the 16 letters below are still shown.
  for (const char* v : {"", "abcdefghijklmnopq", "Secret", "a b", "a/b", "a:b", "é"})
    EXPECT_NE(unapplied_warning("zzzzzzzzzzzzzzzzzzzzzz", v).find("(value: withheld)"), std::string::npos) << v;
  EXPECT_NE(unapplied_warning("zzzzzzzzzzzzzzzzzzzzzz", "abcdefghijklmnop").find("(value: abcdefghijklmnop)"),
            std::string::npos);
}

TEST(RunWarnings, SuggestionsPreferPrefixesAndStopAtThree) {
  auto s = launch::setting_suggestions("gpu_");
  ASSERT_FALSE(s.empty());
  EXPECT_LE(s.size(), 3u);
  EXPECT_EQ(s.front(), "gpu_memory_utilization");
  EXPECT_TRUE(launch::setting_suggestions("completely-unrelated-words").empty());
}

TEST(RunWarnings, CautionsOnlyForUnifiedMemoryAboveTheCeiling) {
  using launch::collect_cautions;
  const std::vector<std::string> args = {"serve", "--gpu-memory-utilization", "0.9", "--port", "8000",
                                         "--gpu_memory_utilization", "0.95"};
  auto cautions = collect_cautions(args, "NVIDIA GB10");
  // One caution for each value above the ceiling, in the order of the arguments, whether the flag
  // is written with hyphens or underscores.
  ASSERT_EQ(cautions.size(), 2u);
  EXPECT_EQ(cautions[0].rfind("gpu_memory_utilization 0.9 is above 0.88 on NVIDIA GB10.", 0), 0u) << cautions[0];
  EXPECT_EQ(cautions[1].rfind("gpu_memory_utilization 0.95 is above", 0), 0u) << cautions[1];
  EXPECT_TRUE(collect_cautions(args, "NVIDIA H100").empty());
  // The ceiling itself is allowed. A value that is no number, a flag with nothing after it and a
  // flag with a single hyphen are passed over without an error.
  EXPECT_EQ(collect_cautions({"--gpu-memory-utilization", "0.88"}, "gb10").size(), 0u);
  EXPECT_EQ(collect_cautions({"--gpu-memory-utilization", "high"}, "gb10").size(), 0u);
  EXPECT_EQ(collect_cautions({"--gpu-memory-utilization"}, "gb10").size(), 0u);
  EXPECT_EQ(collect_cautions({"-gpu-memory-utilization", "0.99"}, "gb10").size(), 0u);
  // "+1e0" reads as 1.0, so signs and exponents are understood.
  EXPECT_EQ(collect_cautions({"--gpu-memory-utilization", "+1e0"}, "Grace Blackwell").size(), 1u);
}

TEST(RunWarnings, FreeSpaceBoundary) {
  using launch::free_space_warning;
  const std::uint64_t limit = 25ull << 30;
  EXPECT_EQ(free_space_warning(limit, "/c"), std::nullopt);
  EXPECT_EQ(free_space_warning(std::nullopt, "/c"), std::nullopt);
  // One byte under the limit already warns, although rounding to one decimal still prints 25.0.
  // The unit is 2^30 bytes, so 3 << 29 below comes out as 1.5. An unknown amount of free space
  // gives no warning.
  EXPECT_EQ(free_space_warning(limit - 1, "/c"),
            "warning: only 25.0 GB free on /c. The runtime image is ~3 GB and the smallest model in the catalogue is "
            "~22 GB, so a launch that has to pull either will fail — usually with a message about docker or a "
            "truncated download, not about space.");
  EXPECT_NE(free_space_warning(3ull << 29, "/c")->find("only 1.5 GB free"), std::string::npos);
}

TEST(RunHelpers, EnginePortModelFromPathAndCacheAdvice) {
  using launch::engine_port;
  // The first `--port` wins, and its value is returned as text.
  EXPECT_EQ(engine_port({"serve", "--port", "9000", "--port", "1"}), "9000");
  EXPECT_EQ(engine_port({"serve", "--port"}), std::nullopt);
  EXPECT_EQ(engine_port({}), std::nullopt);
  EXPECT_TRUE(launch::loads_from_path({"a", "--model-from-path", "/m"}));
  // Only the form with a separate value counts; the one joined by `=` is not recognised.
  EXPECT_FALSE(launch::loads_from_path({"--model-from-path=/m"}));

  using hfcache::CacheState;
  EXPECT_EQ(launch::cache_advice(CacheState::Present, "x", "o/m", "/hf"), std::nullopt);
  EXPECT_EQ(launch::cache_advice(CacheState::Absent, "@corvane/x", "o/m", "/hf"),
            "`@corvane/x` needs the model `o/m`, which is not in /hf.\nThe launch runs offline, so it cannot download "
            "it. Fetch it first:\n    hf download o/m");
  EXPECT_EQ(launch::cache_advice(CacheState::Incomplete, "x", "o/m", "/hf"),
            "`x` needs the model `o/m`. Its cache directory exists in /hf, but holds no weight files — only metadata, "
            "which is what an interrupted or metadata-only download leaves behind.\nThe launch runs offline, so it "
            "cannot fetch the rest. Complete it with:\n    hf download o/m");
}

// The exact listing the confirmation has to run: container ids only, filtered by the recipe's
// label. It is compared word for word, so a change in the handler's arguments must be made here
// too.
const std::vector<std::string> kPs = {"docker", "ps", "-q", "--filter", "label=io.corvanectl.recipe=model-a"};

TEST(RunConfirm, OnlyAnEmptySuccessfulListingMeansGone) {
  struct Case {
    ScriptedRunner::Reply reply;
    bool gone;
  };
  // A listing of nothing but whitespace means the container is gone. A docker that fails or cannot
  // be started proves nothing about the container, so those cases must give no message.
  for (const Case& c : {Case{ScriptedRunner::ok(" \n"), true}, Case{ScriptedRunner::ok("abc123\n"), false},
                        Case{ScriptedRunner::exit(1, "daemon down"), false}, Case{ScriptedRunner::not_found(), false}}) {
    FakeHost host;
    ScriptedRunner& r = host.runner;
    r.on(kPs, c.reply);
    auto gone = launch::confirm_running(host, "model-a", "corvane-model-a");
    // The pause comes before a single listing and is recorded by the fake host, so the test does
    // not really wait three seconds.
    EXPECT_EQ(host.slept, Sleeps{std::chrono::seconds(3)});
    EXPECT_EQ(r.argvs(), Argvs{kPs});
    EXPECT_EQ(gone.has_value(), c.gone);
    if (gone) {
      EXPECT_EQ(*gone,
                "`corvane-model-a` started and then exited within 3s.\nThat is the container failing at load rather "
                "than the launch failing: docker accepted it, and the engine stopped afterwards.\nIts logs are "
                "already gone, because the launch runs with `--rm`. Re-run keeping the container so they survive:\n"
                "    corvanectl run model-a --no-rm\nthen read them with `corvanectl logs model-a`. The usual causes "
                "are an image with no kernel target for this checkpoint, a KV dtype the engine refuses, and not "
                "enough memory.");
    }
  }
}

// The handler against a scripted docker and nvidia-smi, a model cache in a scratch
// directory and a clock that does not wait.
struct Launch : ::testing::Test {
  testsupport::TempDir tmp;
  FakeHost host;
  // These refer into `host`, so clearing or setting one changes what the handler sees. `host` has
  // to be declared before them, because members are initialised in order of declaration.
  ScriptedRunner& runner = host.runner;
  std::string& out = host.out_text;
  std::string& err = host.err_text;
  Sleeps& slept = host.slept;
  std::optional<std::uint64_t>& free = host.free;
  host::HostSnapshot snap;

  // The host is a parameter so that a test can pass one with another runner while keeping the
  // fixture's snapshot.
  base::Status start(const launch::Request& a, const recipe::Recipe& r, io::context::HostContext& h) {
    return launch::launch(a, r, snap, h);
  }

  void SetUp() override {
    snap.home = "/home/ann";
    snap.hf_home = (tmp / "hf").string();
    snap.user = {{501, 20}};
    runner.on(telemetry::nvidia::argv(), ScriptedRunner::ok("NVIDIA GB10, [N/A], [N/A], 0 %, 208 MHz, 35, 4 W\n"));
    // The listing needs a reply of its own: the general docker reply below prints nothing, which
    // the confirmation would take for a container that has exited.
    runner.on(kPs, ScriptedRunner::ok("c0ffee\n"));
    runner.on_program("docker", ScriptedRunner::ok());
  }
  void cache_model() {
    // A weight file inside a snapshot is what makes the model count as present; its content does
    // not matter.
    testsupport::write_file(tmp / "hf/hub/models--org--model-a/snapshots/abc/model.safetensors", "w");
  }
  launch::Request args_for(std::string recipe = "model-a") {
    launch::Request a;
    a.recipe = std::move(recipe);
    return a;
  }
  docker::command::DockerCommand expected(const recipe::Recipe& r, const chain::Layer& user = {}) {
    docker::profile::NvidiaDevices gpus;
    docker::collective::NcclRoce nccl;
    // Uses the same translation as the handler, so comparing with it shows that the handler passes
    // on the right inputs, not that the translation itself is right. Overrides must be given
    // already typed.
    auto cmd = docker::translate::translate(r, user, {}, snap, std::nullopt,
                                            {docker::translate::ROOTLESS_V1, gpus, nccl});
    EXPECT_TRUE(cmd.ok());
    return std::move(cmd).value();
  }
};

const std::string kCaution =
    "warning: gpu_memory_utilization 0.9 is above 0.88 on NVIDIA GB10. 0.90 has frozen a machine of this kind hard "
    "enough to need a power cycle, and unified memory leaves no framebuffer to fall back on. The shipped recipes run "
    "at 0.88; raise it only if you can reach the box to reset it.\n";

TEST_F(Launch, PullReplaceStartConfirmAndReport) {
  cache_model();
  auto r = parse_recipe(kRecipe);
  launch::Request a = args_for();
  a.options = {"no_such_setting=1"};
  ASSERT_TRUE(start(a, r, host).ok()) << err;

  auto cmd = expected(r, {{"no_such_setting", ScalarValue::Int(1)}});
  // The pull comes before the removal, so a failed pull leaves an existing container alone; the
  // removal comes before the run, which reuses the same container name.
  EXPECT_EQ(runner.argvs(), (Argvs{telemetry::nvidia::argv(),
                                   {"docker", "pull", "registry.example/corvane:1.0"},
                                   {"docker", "rm", "-f", "corvane-model-a"},
                                   cmd.to_argv(),
                                   kPs}));
  EXPECT_TRUE(runner.calls()[1].streaming);
  EXPECT_FALSE(runner.calls()[2].streaming);
  EXPECT_NE(std::find(cmd.to_argv().begin(), cmd.to_argv().end(), "--rm"), cmd.to_argv().end());
  EXPECT_EQ(slept, Sleeps{std::chrono::seconds(3)});
  // The unknown setting does not stop the launch. Warnings come before the pull notice, so they
  // are out before the slow step begins.
  EXPECT_EQ(err,
            "warning: `no_such_setting` is not a setting this version understands; it will NOT be applied (value: 1)\n" +
                kCaution + "pulling registry.example/corvane:1.0 ...\n");
  EXPECT_EQ(out,
            "started corvane-model-a\n"
            "endpoint: http://localhost:8000/v1\n"
            "logs:     corvanectl logs model-a --follow\n"
            "stop:     corvanectl stop model-a\n");
}

TEST_F(Launch, OptionsChangeImagePortRemovalAndPull) {
  cache_model();
  auto r = parse_recipe(kRecipe);
  launch::Request a = args_for();
  a.image = "other/image:2";
  a.port = 0;
  a.no_rm = true;
  a.no_pull = true;
  ASSERT_TRUE(start(a, r, host).ok()) << err;

  auto calls = runner.argvs();
  ASSERT_EQ(calls.size(), 4u);  // nvidia-smi, rm, run, ps: no pull
  EXPECT_EQ(calls[1], (std::vector<std::string>{"docker", "rm", "-f", "corvane-model-a"}));
  const auto& run = calls[2];
  EXPECT_EQ(std::find(run.begin(), run.end(), "--rm"), run.end());
  EXPECT_NE(std::find(run.begin(), run.end(), "other/image:2"), run.end());
  EXPECT_EQ(err.find("pulling"), std::string::npos);
  // With port 0 there is no fixed address to report, so the endpoint line is left out.
  EXPECT_EQ(out,
            "started corvane-model-a\n"
            "logs:     corvanectl logs model-a --follow\n"
            "stop:     corvanectl stop model-a\n");
}

TEST_F(Launch, ImageInPlaceOfTheRecipesMustNameOne) {
  cache_model();
  const std::string blank = "--image needs an image name; an empty one leaves docker nothing to run";
  const std::string dash = " starts with `-`, so docker would read it as an option rather than an image";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", blank},
      {"  ", blank},
      {"--privileged", "--image `--privileged`" + dash},
      {" -q", "--image ` -q`" + dash},
  };
  for (const auto& [image, text] : cases) {
    // Printing must refuse a bad image just as a launch does. The check trims the name first, so "
    // -q" counts as starting with a hyphen, yet the message quotes it as typed.
    for (bool print : {false, true}) {
      launch::Request a = args_for();
      a.image = image;
      a.print = print;
      EXPECT_EQ(error_of(start(a, parse_recipe(kRecipe), host)), text) << image;
    }
  }
  // Not even the GPU query has run, so the image is checked before anything else is started.
  EXPECT_TRUE(runner.argvs().empty());
  EXPECT_TRUE(out.empty());
}

TEST_F(Launch, PrintNeedsNoDockerNorModel) {
  auto r = parse_recipe(kRecipe + "surprise: 1\n");
  // One byte below the limit, to bring out the free-space warning, which does not stop a launch
  // either.
  free = (25ull << 30) - 1;
  for (bool portable : {false, true}) {
    out.clear();
    err.clear();
    launch::Request a = args_for();
    a.print = true;
    a.portable = portable;
    ASSERT_TRUE(start(a, r, host).ok()) << err;
    auto cmd = expected(r);
    EXPECT_EQ(out, (portable ? cmd.display_portable("/home/ann", "$HOME") : cmd.display()) + "\n");
    EXPECT_EQ(err, "warning: recipe has unrecognised top-level keys, ignored: surprise\n" + kCaution +
                       *launch::free_space_warning(free, snap.hf_home) + "\n");
  }
  // Each print makes only the GPU query, which the caution needs; no model was cached up to here,
  // and docker was not called.
  EXPECT_EQ(runner.argvs(), (Argvs{telemetry::nvidia::argv(), telemetry::nvidia::argv()}));
  EXPECT_TRUE(slept.empty());

  // --portable without --print changes nothing about a launch.
  cache_model();
  launch::Request a = args_for();
  a.portable = true;
  ASSERT_TRUE(start(a, r, host).ok());
  // Calls 0 and 1 are the queries of the two prints; this launch adds query, pull, removal and
  // run, which puts the run at index 5.
  EXPECT_EQ(runner.argvs()[5], expected(r).to_argv());
}

TEST_F(Launch, NoAcceleratorNoCaution) {
  // This runner has no reply for the GPU query, so that program counts as missing. The launch goes
  // on without the caution, though the recipe's 0.9 is unchanged.
  ScriptedRunner plain;
  plain.on_program("docker", ScriptedRunner::ok("c0ffee\n"));
  FakeHost other(host, plain);
  cache_model();
  ASSERT_TRUE(start(args_for(), parse_recipe(kRecipe), other).ok());
  EXPECT_EQ(err, "pulling registry.example/corvane:1.0 ...\n");
}

TEST_F(Launch, StopsAtTheFirstFailureAndTouchesNothingAfter) {
  auto r = parse_recipe(kRecipe);
  const std::vector<std::string> query = telemetry::nvidia::argv();
  const std::string typed = "@corvane/model-a";

  // Model missing: nothing pulled, removed or started.
  EXPECT_EQ(error_of(start(args_for(typed), r, host)),
            *launch::cache_advice(hfcache::CacheState::Absent, typed, "org/model-a", snap.hf_home));
  // A cache directory without weight files moves the advice from absent to incomplete.
  fs::create_directories(tmp / "hf/hub/models--org--model-a");
  EXPECT_EQ(error_of(start(args_for(typed), r, host)),
            *launch::cache_advice(hfcache::CacheState::Incomplete, typed, "org/model-a", snap.hf_home));
  EXPECT_EQ(runner.argvs(), (Argvs{query, query}));

  // A recipe that reads its weights from a path skips the cache check.
  ScriptedRunner fresh;
  fresh.on_program("docker", ScriptedRunner::ok("id\n"));
  FakeHost h(host, fresh);
  auto from_path = parse_recipe(kRecipe + "  model_from_path: /models/a\n");
  EXPECT_TRUE(start(args_for(), from_path, h).ok()) << error_of(start(args_for(), from_path, h));

  // From here on the model is present, so the cases below get past the cache check and fail at the
  // step each is about.
  cache_model();
  ScriptedRunner pull;
  pull.on({"docker", "pull", "registry.example/corvane:1.0"}, ScriptedRunner::exit(1));
  FakeHost hp(host, pull);
  EXPECT_EQ(error_of(start(args_for(), r, hp)),
            "`docker pull registry.example/corvane:1.0` failed with status 1");
  // The pull is the last call: nothing was removed or started after it failed.
  EXPECT_EQ(pull.argvs().back(), (std::vector<std::string>{"docker", "pull", "registry.example/corvane:1.0"}));

  ScriptedRunner nodocker;
  FakeHost hn(host, nodocker);
  EXPECT_EQ(error_of(start(args_for(), r, hn)), "failed to run `docker`");

  ScriptedRunner run;
  auto argv = expected(r).to_argv();
  // Only the exact run command fails; the general reply lets the pull and the removal through.
  // Docker's error text is trimmed before it goes into the message.
  run.on(argv, ScriptedRunner::exit(125, "\n  docker: Error response from daemon: conflict.\n\n"));
  run.on_program("docker", ScriptedRunner::ok("c0ffee\n"));
  FakeHost hr(host, run);
  out.clear();
  slept.clear();
  EXPECT_EQ(error_of(start(args_for(), r, hr)),
            "`docker run` failed with status 125:\ndocker: Error response from daemon: conflict.");
  EXPECT_EQ(run.argvs().back(), argv);
  // A run that failed is not followed by the pause and the listing. The list was cleared above
  // because an earlier launch in this test had recorded its own pause.
  EXPECT_TRUE(slept.empty());

  ScriptedRunner gone;
  gone.on_program("docker", ScriptedRunner::ok());  // ps -q prints nothing
  FakeHost hg(host, gone);
  EXPECT_EQ(error_of(start(args_for(), r, hg)).rfind("`corvane-model-a` started and then exited", 0), 0u);
  // The "started" report is held back until the container is confirmed, so a container that exits
  // at once leaves no success text.
  EXPECT_EQ(out, "");

  // Argument errors come before the host is even looked at.
  snap.home.clear();
  base::Result<host::HostSnapshot> bad = base::fail(base::Error("HOME is not set"));
  launch::Request a = args_for();
  a.options = {"nokey"};
  // Both the option and the snapshot are bad here, and the option's error is the one returned;
  // with valid options, the snapshot's own error comes through unchanged.
  EXPECT_EQ(error_of(launch::launch(a, r, bad, host)), "expected KEY=VALUE, got `nokey`");
  EXPECT_EQ(error_of(launch::launch(args_for(), r, bad, host)), "HOME is not set");
}

}  // namespace
