// The built-in recipes through the whole translation: each launchable one becomes a
// command whose display forms a real shell reads back word for word.

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/docker/translate.hpp"
#include "core/io/process.hpp"
#include "recipes/builtin.hpp"
#include "support/echo_docker.hpp"
#include "support/paths.hpp"

namespace {

using docker::command::DockerCommand;
using docker::translate::Placement;

// The fatal ASSERT macros of gtest work only in functions returning void, so a failed parse is
// recorded with EXPECT under the recipe's name.
recipe::Recipe parse(const builtin::BuiltinRecipe& b) {
  auto r = recipe::Recipe::parse(b.name, b.text, recipe::RecipeSource::builtin(std::string(b.path)));
  EXPECT_TRUE(r.ok()) << b.name;
  return std::move(r).value();
}

// Fixed values keep the expected text the same on any machine. The cache lies under the home
// directory, which is what lets the portable form replace its start with $HOME.
host::HostSnapshot host_of(const std::string& home) {
  host::HostSnapshot h;
  h.home = home;
  h.hf_home = home + "/.cache/huggingface";
  h.user = {{501, 20}};
  return h;
}

// Members are initialised in the order of declaration, so gpus and nccl must stay above ctx, which
// is built from them.
struct Context {
  docker::profile::NvidiaDevices gpus;
  docker::collective::NcclRoce nccl;
  docker::translate::TranslateContext ctx{docker::translate::ROOTLESS_V1, gpus, nccl};
};

TEST(TranslateBuiltin, OneRecipeWordForWord) {
  Context c;
  auto b = builtin::get("qwen3.6-27b-fp8");
  ASSERT_TRUE(b.has_value());
  auto cmd = docker::translate::translate(parse(*b), {}, {}, host_of("/home/ann"), {}, c.ctx);
  ASSERT_TRUE(cmd.ok()) << to_string(cmd.error());
  // The engine flags follow the flag table, not the recipe file: the memory fraction
  // comes before the context length, and switches after every value.
  const std::string opts =
      "docker run -d --entrypoint '' --gpus all --ipc=host --shm-size=32gb --network=host --user {USER}"
      " -v /etc/passwd:/etc/passwd:ro -v /etc/group:/etc/group:ro --security-opt no-new-privileges"
      " --security-opt seccomp=unconfined --cap-add=IPC_LOCK --cap-add=SYS_NICE --ulimit memlock=-1:-1"
      " --ulimit stack=67108864 --device /dev/infiniband --label io.corvanectl.managed=1"
      " --label io.corvanectl.recipe=qwen3.6-27b-fp8 --rm --name corvane-qwen3.6-27b-fp8"
      " -e HF_HOME=/cache/huggingface -e HF_HUB_OFFLINE=1 -e TRANSFORMERS_OFFLINE=1 -v {CACHE}:/cache/huggingface"
      " corvane/corvane-inference-gb10:latest cor serve Qwen/Qwen3.6-27B-FP8 --port 8888 --host 0.0.0.0"
      " --gpu-memory-utilization 0.88 --max-seq-len 262144 --max-num-seqs 2 --kv-cache-dtype fp8"
      " --max-batch-size 2 --kv-high-precision-layers auto --scheduling-policy slai --oom-guard-mb 1024"
      " --mtp-quantization bf16 --enable-prefix-caching";
  // The two forms may differ only in the user and the cache path, so both are checked against one
  // template. The lengths 6 and 7 are those of the placeholders {USER} and {CACHE}.
  auto fill = [&](std::string user, std::string cache) {
    std::string s = opts;
    s.replace(s.find("{USER}"), 6, user);
    s.replace(s.find("{CACHE}"), 7, cache);
    return s;
  };
  EXPECT_EQ(cmd->display(), fill("501:20", "/home/ann/.cache/huggingface"));
  EXPECT_EQ(cmd->display_portable("/home/ann", "$HOME"), fill("$(id -u):$(id -g)", "$HOME/.cache/huggingface"));
}

TEST(TranslateBuiltin, EveryLaunchableRecipeSurvivesTheShellElsewhere) {
  testsupport::TempDir tmp;
  const std::string fake = testsupport::write_echo_docker(tmp / "bin");
  testsupport::PathPrefix path(tmp / "bin");
  const std::string there = (tmp / "bob").string();
  testsupport::EnvVar home("HOME", there.c_str());
  Context c;
  int launchable = 0, refused = 0;
  for (const auto& b : builtin::all()) {
    SCOPED_TRACE(std::string(b.name));
    recipe::Recipe r = parse(b);
    std::optional<Placement> placement;
    // A recipe for several nodes is refused without a placement that supplies enough of them, so
    // it is launched here as rank 1 of exactly the number it asks for.
    if (r.min_nodes > 1) placement = Placement{"192.168.1.10", 1, static_cast<std::uint16_t>(r.min_nodes), 29500};
    auto cmd = docker::translate::translate(r, {}, {}, host_of("/home/ann"), placement, c.ctx);
    // The recipe itself says which outcome to expect, so a launchable recipe that fails to
    // translate is a test failure and is not counted as refused.
    if (!r.is_launchable()) {
      ++refused;
      ASSERT_FALSE(cmd.ok());
      EXPECT_EQ(to_string(cmd.error()).substr(0, b.name.size() + 2), std::string(b.name) + ": ");
      continue;
    }
    ++launchable;
    ASSERT_TRUE(cmd.ok()) << to_string(cmd.error());
    EXPECT_TRUE(cmd->unmapped.empty());
    EXPECT_EQ(testsupport::shell_words(fake, cmd->display()), cmd->to_argv());
    // The words expected on the other machine: the same command, with the ids of this process in
    // place of 501:20 and the cache under the new HOME.
    DockerCommand elsewhere = *cmd;
    elsewhere.user = {{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid())}};
    elsewhere.volumes = {{there + "/.cache/huggingface", "/cache/huggingface"}};
    EXPECT_EQ(testsupport::shell_words(fake, cmd->display_portable("/home/ann", "$HOME")), elsewhere.to_argv());
  }
  // Exact totals keep the loop from passing on an empty list. They must be updated when a built-in
  // recipe is added or changes its launchable state.
  EXPECT_EQ(launchable, 30);
  EXPECT_EQ(refused, 2);
}

}  // namespace
