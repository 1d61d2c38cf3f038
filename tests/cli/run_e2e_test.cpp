// The built executable against a fake `docker` and `nvidia-smi` first on PATH: the fake
// docker records every argument vector and plays canned answers, so the exact sequence
// of calls and the exact report are checked without a container engine.

#include <gtest/gtest.h>

#include "cli/commands/run.hpp"
#include "core/host.hpp"
#include "core/registry.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;
using testsupport::ExeResult;
using testsupport::PathPrefix;
using testsupport::TempDir;
using Argvs = std::vector<std::vector<std::string>>;

constexpr const char* kRecipe = "qwen3.5-0.8b-bf16-corvane";
constexpr const char* kImage = "corvane/corvane-inference-gb10:latest";
// The listing that closes a run which got as far as starting a container. Its label value is the
// bare recipe name, so it reads the same when the recipe was asked for as @corvane/name.
const std::vector<std::string> kPs = {"ps", "-q", "--filter", std::string("label=io.corvanectl.recipe=") + kRecipe};

// Each test gets its own directory tree, and the executable runs against it. Tests steer the fake
// docker by writing ps_out or pull_status before the run, and read back what it was asked through
// calls().
class RunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script ends an argument with byte 037 and a call with a newline, so arguments holding
    // spaces stay whole in the record. The first argument then picks the answer: pull exits with
    // the number in pull_status, or 0 without that file; ps prints ps_out, or nothing without it;
    // run prints an id; other commands, such as rm, succeed silently.
    testsupport::write_file(tmp / "bin/docker",
                            "#!/bin/sh\n"
                            "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> '" +
                                (tmp / "calls").string() +
                                "'\n"
                                "case \"$1\" in\n"
                                "  pull) echo 'fake: pulling layers'; exit \"$(cat '" +
                                (tmp / "pull_status").string() +
                                "' 2>/dev/null || echo 0)\" ;;\n"
                                "  ps) cat '" +
                                (tmp / "ps_out").string() +
                                "' 2>/dev/null; exit 0 ;;\n"
                                "  run) echo 0123456789abcdef ;;\n"
                                "esac\n"
                                "exit 0\n",
                            true);
    // Gives one fixed line whatever it is asked, so the device name in kCaution does not hang on
    // the hardware under the test.
    testsupport::write_file(tmp / "bin/nvidia-smi",
                            "#!/bin/sh\necho 'NVIDIA GB10, [N/A], [N/A], 0 %, 208 MHz, 35, 4.1 W'\n", true);
    // This is the Hugging Face cache layout below HF_HOME, so the recipe's model counts as
    // downloaded. One byte is enough, as no engine loads it.
    testsupport::write_file(tmp / "hf/hub/models--Qwen--Qwen3.5-0.8B/snapshots/abc/model.safetensors", "w");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "cfg");
  }

  // The docker calls made so far, program name left out.
  Argvs calls() {
    Argvs out;
    // The fake creates the file on its first call, so a missing file means docker was not called
    // and compares equal to an empty Argvs.
    if (!fs::exists(tmp / "calls")) return out;
    std::string text = testsupport::read_file(tmp / "calls");
    std::size_t start = 0;
    // Both loops rely on the fake's endings: a line closes with a newline and an argument with
    // 037, so each find succeeds and moves the position forward. For "ps\037-q\037" the separators
    // at 2 and 5 give "ps" and "-q", and p reaches 6, the line's length. An empty argument
    // survives as an empty string.
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      std::vector<std::string> argv;
      std::size_t p = 0;
      while (p < line.size()) {
        std::size_t sep = line.find('\037', p);
        argv.push_back(line.substr(p, sep - p));
        p = sep + 1;
      }
      out.push_back(argv);
      start = nl + 1;
    }
    return out;
  }

  // The container command this machine's snapshot gives for the recipe.
  docker::command::DockerCommand expected(const chain::Layer& user = {}) {
    auto r = registry::RegistrySet{}.resolve(registry::RecipeRef::parse(kRecipe));
    EXPECT_TRUE(r.ok());
    // The snapshot reads this process's environment, so the HOME, cache and config directory set
    // by the fixture have to be in force before the call.
    auto snap = host::capture(io::env::Environment::capture(), platform::posix_user());
    EXPECT_TRUE(snap.ok());
    docker::profile::NvidiaDevices gpus;
    docker::collective::NcclRoce nccl;
    auto cmd = docker::translate::translate(*r, user, {}, *snap, std::nullopt,
                                            {docker::translate::ROOTLESS_V1, gpus, nccl});
    EXPECT_TRUE(cmd.ok());
    return std::move(cmd).value();
  }

  // Standard error without the low-space warning, which depends on the test machine.
  std::string err_of(const ExeResult& r) {
    std::string out;
    std::size_t start = 0;
    while (start < r.err.size()) {
      std::size_t nl = r.err.find('\n', start);
      // The newline is kept with its line, so the joined result matches the original text byte for
      // byte. A last line without a newline is taken whole, and the loop then breaks.
      std::string line = r.err.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1);
      // rfind with position 0 can match at the start only, so this is a prefix test: "warning:
      // only x\nabc" comes back as "abc", while kCaution, which also begins with "warning: ", is
      // kept.
      if (line.rfind("warning: only ", 0) != 0) out += line;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  // Has to stay the first member: members are built in the order of declaration, and the ones
  // below take their paths from it.
  TempDir tmp;
  PathPrefix path{tmp / "bin"};
  EnvVar home{"HOME", (tmp / "home").c_str()};
  EnvVar hf{"HF_HOME", (tmp / "hf").c_str()};
  EnvVar cfg{"CORVANECTL_CONFIG_DIR", (tmp / "cfg").c_str()};
};

// 0.9 lies above the 0.88 limit for a warning but within the accepted range of 0.1 to 0.95, so the
// run goes on. A value such as 2 is refused instead.
const std::string kCaution =
    "warning: gpu_memory_utilization 0.9 is above 0.88 on NVIDIA GB10. 0.90 has frozen a machine of this kind hard "
    "enough to need a power cycle, and unified memory leaves no framebuffer to fall back on. The shipped recipes run "
    "at 0.88; raise it only if you can reach the box to reset it.\n";

TEST_F(RunEndToEnd, PullsReplacesStartsAndReports) {
  // A listed id tells the command that its container is still up after the settle time. Without
  // this file the same run would end as in ContainerGoneWithinTheSettleTime.
  testsupport::write_file(tmp / "ps_out", "0123456789ab\n");
  ExeResult r =
      testsupport::run_corvanectl(std::string("run ") + kRecipe + " -o gpu_memory_utilization=0.9 --port 9001");
  ASSERT_EQ(r.status, 0) << r.err;

  // The -o setting and --port end up in one user layer, so --port 9001 is the same as a port
  // setting with the integer 9001.
  auto cmd = expected({{"gpu_memory_utilization", scalar::ScalarValue::Float(0.9)},
                       {"port", scalar::ScalarValue::Int(9001)}});
  // calls() records what follows the program name, so the leading word of the command is dropped
  // before comparing.
  std::vector<std::string> run = cmd.to_argv();
  run.erase(run.begin());
  // The order matters. The pull comes before the removal, so a failed pull costs nothing; the
  // removal comes before the start, because docker refuses a container name that is in use; the
  // listing comes last to see whether the container stayed up.
  EXPECT_EQ(calls(), (Argvs{{"pull", kImage}, {"rm", "-f", "corvane-qwen3.5-0.8b-bf16-corvane"}, run, kPs}));
  // docker's own pull progress reaches the terminal ahead of the report.
  EXPECT_EQ(r.out,
            "fake: pulling layers\n"
            "started corvane-qwen3.5-0.8b-bf16-corvane\n"
            "endpoint: http://localhost:9001/v1\n"
            "logs:     corvanectl logs qwen3.5-0.8b-bf16-corvane --follow\n"
            "stop:     corvanectl stop qwen3.5-0.8b-bf16-corvane\n");
  // The caution and the pulling notice both go to standard error, which leaves standard output to
  // docker's progress and the report.
  EXPECT_EQ(err_of(r), kCaution + "pulling " + kImage + " ...\n");
}

TEST_F(RunEndToEnd, ContainerGoneWithinTheSettleTime) {
  // No ps_out is written, so the listing comes back empty and the container counts as gone.
  // --no-pull takes away the pull call. --no-rm changes only the flags of the new container: the
  // old one is still removed with rm -f.
  ExeResult r = testsupport::run_corvanectl(std::string("run @corvane/") + kRecipe + " --no-pull --no-rm");
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> run = expected().to_argv();
  run.erase(run.begin());
  // The default command carries --rm. It has to be found here, since erasing the end iterator is
  // not allowed.
  run.erase(std::find(run.begin(), run.end(), "--rm"));
  EXPECT_EQ(calls(), (Argvs{{"rm", "-f", "corvane-qwen3.5-0.8b-bf16-corvane"}, run, kPs}));
  EXPECT_EQ(r.out, "");
  // Only the opening sentence is compared; the message may go on after it.
  EXPECT_EQ(err_of(r).rfind("error: `corvane-qwen3.5-0.8b-bf16-corvane` started and then exited within 3s.\n", 0), 0u)
      << r.err;
}

// docker's status 3 shows up in the message, while the command itself exits with 1. The record
// ends at the pull: no rm follows, so a container that was already serving keeps running.
TEST_F(RunEndToEnd, FailedPullLeavesTheOldContainer) {
  testsupport::write_file(tmp / "pull_status", "3\n");
  ExeResult r = testsupport::run_corvanectl(std::string("run ") + kRecipe);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(calls(), (Argvs{{"pull", kImage}}));
  EXPECT_EQ(r.out, "fake: pulling layers\n");
  EXPECT_EQ(err_of(r), std::string("pulling ") + kImage + " ...\nerror: `docker pull " + kImage +
                           "` failed with status 3\n");
}

TEST_F(RunEndToEnd, PrintAndShowNeedNoDockerAndNoModel) {
  // The other tests plant a model file in the cache. Taking the whole cache away shows that
  // printing a command does not ask for one.
  fs::remove_all(tmp / "hf");
  // The setting is misspelt on purpose: an unknown key earns a warning with a suggestion and
  // leaves the exit status at 0.
  ExeResult printed = testsupport::run_corvanectl(std::string("run ") + kRecipe + " --print -o speculatve=1");
  ASSERT_EQ(printed.status, 0) << printed.err;
  auto cmd = expected({{"speculatve", scalar::ScalarValue::Int(1)}});
  EXPECT_EQ(printed.out, cmd.display() + "\n");
  EXPECT_EQ(err_of(printed),
            "warning: `speculatve` is not a setting this version understands; it will NOT be applied (value: 1). Did "
            "you mean speculative?\n");

  ExeResult portable = testsupport::run_corvanectl(std::string("run ") + kRecipe + " --print --portable");
  ASSERT_EQ(portable.status, 0) << portable.err;
  // The portable form writes $HOME in place of the home directory, so the text can be used under
  // another account. No user layer is passed, since this command line sets nothing.
  EXPECT_EQ(portable.out, expected().display_portable((tmp / "home").string(), "$HOME") + "\n");

  ExeResult shown = testsupport::run_corvanectl(std::string("recipe show --docker --portable ") + kRecipe);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, portable.out);
  // Covers all three commands above, as the record is kept for the whole test.
  EXPECT_EQ(calls(), Argvs{});
}

TEST_F(RunEndToEnd, ArgumentAndResolutionErrorsStopBeforeDocker) {
  struct Case {
    std::string args;
    std::string err;
  };
  // The cases fail at different points: an unknown recipe, an option without a value, a value out
  // of range and an unknown registry. Standard error is compared by its beginning and without
  // err_of, so the error has to be the first thing written.
  for (const Case& c : std::vector<Case>{
           {"run qwen3.5-0.8b-bf16-corvan", "error: no recipe named `qwen3.5-0.8b-bf16-corvan`. Did you mean "
                                            "qwen3.5-0.8b-bf16-corvane"},
           {std::string("run ") + kRecipe + " -o max_model_len", "error: expected KEY=VALUE, got `max_model_len`\n"},
           {std::string("run ") + kRecipe + " -o gpu_memory_utilization=2",
            "error: `gpu_memory_utilization` must be between 0.1 and 0.95\n"},
           {"show @nowhere/x", "error: no registry named `nowhere`"},
       }) {
    ExeResult r = testsupport::run_corvanectl(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args << "\n" << r.err;
  }
  EXPECT_EQ(calls(), Argvs{});
}

TEST_F(RunEndToEnd, ListingCommands) {
  // An empty result is an answer, not a failure: the status stays 0.
  ExeResult none = testsupport::run_corvanectl("list --registry local");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no recipes matched\n");
  // The search ignores case, and the whole output is compared, so exactly one recipe may match.
  ExeResult found = testsupport::run_corvanectl("recipe search QWEN3.5-0.8B");
  EXPECT_EQ(found.out, std::string(kRecipe) + "  Qwen/Qwen3.5-0.8B\n");
  ExeResult listed = testsupport::run_corvanectl("recipe list");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.rfind("NAME ", 0), 0u);
  // The newline in front ties the name to the start of a row, so a match inside another column
  // does not count.
  EXPECT_NE(listed.out.find("\n" + std::string(kRecipe) + "  "), std::string::npos);
}

}  // namespace
