/*
 * Checks the step from a parsed recipe to a docker command, or to a refusal with its exact
 * wording. Recipes are YAML text built by adding lines to one base, parsed, and passed through
 * Fixture::run together with overrides, a placement and a made-up host. The resulting command is
 * compared as words, as display text and field by field. The last test sends both display forms
 * through a real shell.
 */
#include "core/docker/translate.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/io/process.hpp"
#include "support/echo_docker.hpp"
#include "support/paths.hpp"
#include "support/recipe.hpp"

namespace {

using docker::command::DockerCommand;
using docker::translate::Placement;
using docker::translate::translate;
using scalar::ScalarValue;

// Tests append further top-level keys to this text, so it has to end with a newline. The settings
// are not in output order: tensor_parallel stands last here, but its flag --tp-size comes out
// before the others.
const std::string kRecipe = testsupport::kModelAHead +
    "  gpu_memory_utilization: 0.90\n"
    "  max_model_len: 32768\n"
    "  enable_prefix_caching: true\n"
    "  kv_cache_dtype: fp8\n"
    "  tensor_parallel: 1\n";

using testsupport::parse_recipe;

host::HostSnapshot ann() {
  host::HostSnapshot h;
  h.home = "/home/ann";
  h.hf_home = "/home/ann/.cache/huggingface";
  // SECRET is present so that a test can show it does not get into the container's environment.
  h.vars = {{"HOME", "/home/ann"}, {"HTTPS_PROXY", "http://proxy:3128"}, {"SECRET", "s"}};
  h.user = {{501, 20}};
  return h;
}

// Declares the two profiles before ctx, because ctx is initialised from them and members are
// initialised in order of declaration.
struct Fixture {
  docker::profile::NvidiaDevices gpus;
  docker::collective::NcclRoce nccl;
  docker::translate::TranslateContext ctx{docker::translate::ROOTLESS_V1, gpus, nccl};

  // The defaults let a test spell out only what it varies. The third argument of translate stays
  // empty throughout these tests.
  base::Result<DockerCommand, docker::translate::TranslateError> run(const recipe::Recipe& r,
                                                                     const chain::Layer& overrides = {},
                                                                     const std::optional<Placement>& placement = {},
                                                                     const host::HostSnapshot& h = ann()) {
    return translate(r, overrides, {}, h, placement, ctx);
  }
};

TEST(Translate, SingleNodeCommandWordForWord) {
  Fixture f;
  auto cmd = f.run(parse_recipe(kRecipe));
  ASSERT_TRUE(cmd.ok()) << to_string(cmd.error());
  // The number 0.90 in the recipe is printed as 0.9, because it is rendered from the parsed value
  // and not from the text. The boolean setting becomes a bare flag with no value after it.
  EXPECT_EQ(cmd->to_argv(),
            (std::vector<std::string>{
                "docker", "run", "-d", "--entrypoint", "", "--gpus", "all", "--ipc=host", "--shm-size=32gb",
                "--network=host", "--user", "501:20", "-v", "/etc/passwd:/etc/passwd:ro", "-v",
                "/etc/group:/etc/group:ro", "--security-opt", "no-new-privileges", "--security-opt",
                "seccomp=unconfined", "--cap-add=IPC_LOCK", "--cap-add=SYS_NICE", "--ulimit", "memlock=-1:-1",
                "--ulimit", "stack=67108864", "--device", "/dev/infiniband", "--label", "io.corvanectl.managed=1",
                "--label", "io.corvanectl.recipe=model-a", "--rm", "--name", "corvane-model-a", "-e",
                "HF_HOME=/cache/huggingface", "-e", "HF_HUB_OFFLINE=1", "-e", "TRANSFORMERS_OFFLINE=1", "-v",
                "/home/ann/.cache/huggingface:/cache/huggingface", "registry.example/corvane:1.0", "cor", "serve",
                "org/model-a", "--port", "8000", "--tp-size", "1", "--gpu-memory-utilization", "0.9",
                "--max-seq-len", "32768", "--kv-cache-dtype", "fp8", "--enable-prefix-caching"}));
  // The expected line is cut at the two places where the display forms differ, the user and the
  // host side of the cache mount. Everything else must be identical in both.
  const std::string head =
      "docker run -d --entrypoint '' --gpus all --ipc=host --shm-size=32gb --network=host --user ";
  const std::string tail =
      " -v /etc/passwd:/etc/passwd:ro -v /etc/group:/etc/group:ro --security-opt no-new-privileges"
      " --security-opt seccomp=unconfined --cap-add=IPC_LOCK --cap-add=SYS_NICE --ulimit memlock=-1:-1"
      " --ulimit stack=67108864 --device /dev/infiniband --label io.corvanectl.managed=1"
      " --label io.corvanectl.recipe=model-a --rm --name corvane-model-a -e HF_HOME=/cache/huggingface"
      " -e HF_HUB_OFFLINE=1 -e TRANSFORMERS_OFFLINE=1 -v ";
  const std::string engine =
      ":/cache/huggingface registry.example/corvane:1.0 cor serve org/model-a --port 8000 --tp-size 1"
      " --gpu-memory-utilization 0.9 --max-seq-len 32768 --kv-cache-dtype fp8 --enable-prefix-caching";
  EXPECT_EQ(cmd->display(), head + "501:20" + tail + "/home/ann/.cache/huggingface" + engine);
  EXPECT_EQ(cmd->display_portable("/home/ann", "$HOME"),
            head + "$(id -u):$(id -g)" + tail + "$HOME/.cache/huggingface" + engine);
  EXPECT_TRUE(cmd->unmapped.empty());
  EXPECT_TRUE(cmd->unknown_keys.empty());
}

// Some rows break two rules at once to fix which one is reported. Without a runtime and with too
// few nodes, the runtime is named. With a host name as rendezvous address and an offline switch in
// env, the address is named. The alias row uses equal values, which are refused all the same.
TEST(Translate, Refusals) {
  Fixture f;
  struct Case {
    const char* name;
    std::string recipe;
    chain::Layer overrides;
    std::optional<Placement> placement;
    std::string error;
  };
  // Demands a second node, so a row built on this gets past the node count only if its placement
  // supplies two.
  const std::string two_nodes = kRecipe + "min_nodes: 2\n";
  const std::vector<Case> cases = {
      {"no runtime, and too few nodes",
       "model: m/x\ncontainer: c\nmin_nodes: 3\n",
       {},
       {},
       "model-a: recipe declares no `runtime:` (schema version 2). The reference tool guessed one by inspecting the "
       "command template; corvanectl does not guess what to execute."},
      {"executable content",
       kRecipe + "pre_exec: rm -rf /\n",
       {},
       {},
       "model-a: recipe carries executable-content keys [pre_exec]. corvanectl never runs recipe-supplied commands — "
       "that mechanism is what allowed the tool this replaces to be turned against its users. Move the work into "
       "explicit recipe fields, or run it yourself before launching."},
      {"one node for two",
       two_nodes,
       {},
       {},
       "model-a: recipe requires 2 nodes but placement supplies 1. Launching it on fewer would silently serve a "
       "different model than the recipe describes."},
      {"aliases",
       kRecipe,
       {{"max_prefill_tokens", ScalarValue::Int(512)}, {"max_num_batched_tokens", ScalarValue::Int(512)}},
       {},
       "model-a: recipe keys `max_num_batched_tokens` and `max_prefill_tokens` both render `--max-prefill-tokens`; "
       "set only one (they are aliases, and emitting the flag twice is not meaningful)"},
      {"host name for rendezvous",
       two_nodes + "env:\n  HF_HUB_OFFLINE: '0'\n",
       {},
       Placement{"head.local", 1, 2, 29500},
       "model-a: rendezvous address head.local is not an IP address. The head chooses it from addresses this fleet "
       "actually reported, so anything else means the plan did not come from where it claims."},
      {"address with a port", two_nodes, {}, Placement{"10.0.0.1:29500", 0, 2, 29500},
       "model-a: rendezvous address 10.0.0.1:29500 is not an IP address. The head chooses it from addresses this "
       "fleet actually reported, so anything else means the plan did not come from where it claims."},
      {"bracketed v6", two_nodes, {}, Placement{"[fe80::1]", 0, 2, 29500},
       "model-a: rendezvous address [fe80::1] is not an IP address. The head chooses it from addresses this fleet "
       "actually reported, so anything else means the plan did not come from where it claims."},
      {"offline switch",
       kRecipe + "env:\n  A: x\n  HF_HUB_OFFLINE: '0'\n",
       {},
       {},
       "model-a: a recipe may not set HF_HUB_OFFLINE. Offline-by-default is the operator's policy, not the recipe's — "
       "a recipe that could flip it could also decide, silently, that this launch may reach the network"},
      {"offline switch hidden behind `=`",
       kRecipe + "env:\n  TRANSFORMERS_OFFLINE=0: x\n",
       {},
       {},
       "model-a: a recipe may not set TRANSFORMERS_OFFLINE=0. Offline-by-default is the operator's policy, not the "
       "recipe's — a recipe that could flip it could also decide, silently, that this launch may reach the network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.run(parse_recipe(c.recipe), c.overrides, c.placement);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_string(r.error()), c.error);
    // Turning the typed error into the general one must keep the text unchanged.
    EXPECT_EQ(to_error(r.error()).message(), c.error);
  }
  // The offline switch cut short by a NUL is refused too: the argument vector would end
  // the word there and docker would read a bare `-e HF_HUB_OFFLINE`.
  auto r = f.run(parse_recipe(kRecipe + "env:\n  \"HF_HUB_OFFLINE\\0x\": y\n"));
  // The YAML escape puts a NUL and an x after the name, so comparing the whole key with
  // HF_HUB_OFFLINE would find no match. The check has to consider the part before the NUL.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<docker::translate::TranslateError::EgressOverride>(r.error().detail));
}

// Rank 1 and rank 0 of the same recipe are translated in turn, followed by a single-node launch
// for contrast.
TEST(Translate, RanksOfAMultiNodeLaunch) {
  Fixture f;
  const auto recipe = parse_recipe(kRecipe + "min_nodes: 2\nenv:\n  NCCL_DEBUG: WARN\n");
  auto follower = f.run(recipe, {{"port", ScalarValue::Int(9000)}}, Placement{"10.0.0.1", 1, 2, 29500});
  ASSERT_TRUE(follower.ok()) << to_string(follower.error());
  const auto& words = follower->command;
  // The follower gets port 0 even though the override asks for 9000. The flag must occur once, so
  // the usual port is left out and not merely followed by a second one.
  EXPECT_EQ(std::count(words.begin(), words.end(), "--port"), 1);
  // The last ten words are five flags, each with its value.
  EXPECT_EQ(std::vector<std::string>(words.end() - 10, words.end()),
            (std::vector<std::string>{"--port", "0", "--rank", "1", "--world-size", "2", "--master-addr", "10.0.0.1",
                                      "--master-port", "29500"}));
  // The dropped port override must not be reported as a setting without a flag.
  EXPECT_TRUE(follower->unmapped.empty());
  EXPECT_EQ(follower->name, "corvane-model-a-rank1");
  // Three variables as in the single-node command, and 17 more for a launch over several nodes,
  // with the recipe's NCCL_DEBUG among those.
  EXPECT_EQ(follower->env.size(), 3u + 17u);
  EXPECT_EQ(follower->env.at("NCCL_DEBUG"), "WARN");
  // The recipe does not mention this one, so it shows that the collective settings are added next
  // to the recipe's own.
  EXPECT_EQ(follower->env.at("NCCL_BUFFSIZE"), "33554432");

  // A bare IPv6 address is accepted as rendezvous, while the bracketed form is among the refusals
  // above.
  auto head = f.run(recipe, {}, Placement{"fe80::1", 0, 2, 29500});
  ASSERT_TRUE(head.ok()) << to_string(head.error());
  // The first three words are cor, serve and the model, so the head keeps its serving port in the
  // normal position.
  EXPECT_EQ(std::vector<std::string>(head->command.begin() + 3, head->command.begin() + 5),
            (std::vector<std::string>{"--port", "8000"}));
  EXPECT_EQ(std::count(head->command.begin(), head->command.end(), "--port"), 1);
  EXPECT_EQ(head->name, "corvane-model-a-rank0");

  auto single = f.run(parse_recipe(kRecipe));
  // Neither the base recipe nor a launch without a placement brings in this variable.
  EXPECT_EQ(single->env.count("NCCL_DEBUG"), 0u);
}

TEST(Translate, EnvironmentAndLeftovers) {
  Fixture f;
  // HF_HOME may be set by a recipe, unlike the offline switches. References are written both as
  // $NAME and as ${NAME}, and the bars in EACH keep neighbouring values apart so that an empty one
  // can be seen.
  const auto recipe = parse_recipe(kRecipe +
                            "env:\n"
                            "  HF_HOME: /elsewhere\n"
                            "  P1: $HTTPS_PROXY/x\n"
                            "  P2: ${HTTPS_PROXY}\n"
                            "  LEAK: ${HOME}:$SECRET\n"
                            "  EACH: $NO_PROXY|$no_proxy|$HTTPS_PROXY|$https_proxy|$HTTP_PROXY|$http_proxy|$Http_Proxy\n"
                            "frobnicate: 1\n");
  host::HostSnapshot h = ann();
  // Stands for a host whose user ids are unknown. The command must then carry no user at all.
  h.user.reset();
  // Every spelling of the proxy variables passes, in either case; nothing else does.
  h.vars.insert({{"NO_PROXY", "NP"}, {"no_proxy", "np"}, {"https_proxy", "hs"}, {"HTTP_PROXY", "HP"},
                 {"http_proxy", "hp"}, {"Http_Proxy", "mixed"}});
  // An override that matches no setting and an unknown recipe key do not stop the launch. They are
  // recorded in two separate lists.
  auto cmd = f.run(recipe, {{"zz_not_a_setting", ScalarValue::Float(2.0)}}, {}, h);
  ASSERT_TRUE(cmd.ok()) << to_string(cmd.error());
  // LEAK is reduced to its colon, because HOME and SECRET expand to nothing even though the host
  // has both. EACH ends in a bar, because the mixed-case Http_Proxy is not passed on either.
  EXPECT_EQ(cmd->env, (std::map<std::string, std::string>{{"EACH", "NP|np|http://proxy:3128|hs|HP|hp|"},
                                                          {"HF_HOME", "/elsewhere"},
                                                          {"HF_HUB_OFFLINE", "1"},
                                                          {"LEAK", ":"},
                                                          {"P1", "http://proxy:3128/x"},
                                                          {"P2", "http://proxy:3128"},
                                                          {"TRANSFORMERS_OFFLINE", "1"}}));
  EXPECT_EQ(cmd->user, std::nullopt);
  // A float keeps its decimal point when it is printed, so 2.0 does not turn into 2.
  EXPECT_EQ(cmd->unmapped, (std::vector<std::pair<std::string, std::string>>{{"zz_not_a_setting", "2.0"}}));
  EXPECT_EQ(cmd->unknown_keys, (std::vector<std::string>{"frobnicate"}));
  for (const std::string& line : {cmd->display(), cmd->display_portable(h.home, "$HOME")}) {
    EXPECT_EQ(line.find("zz_not"), std::string::npos);
    EXPECT_EQ(line.find("frobnicate"), std::string::npos);
  }
}

// Each display form, pasted into a real shell whose `docker` prints its arguments, gives
// back the words that are executed; the portable one does so on a machine with another
// home directory and user.
TEST(Translate, DisplayFormsSurviveARealShell) {
  testsupport::TempDir tmp;
  const std::string fake = testsupport::write_echo_docker(tmp / "bin");
  // The changed PATH and HOME must remain in place until the last shell_words call, so both
  // objects live as long as the test.
  testsupport::PathPrefix path(tmp / "bin");
  const std::string other_home = (tmp / "bob").string();
  testsupport::EnvVar home("HOME", other_home.c_str());

  Fixture f;
  // After the YAML parser this value holds a single quote, double quotes, backquotes, a backslash
  // and a tilde. The proxy reference is replaced during translation, so the shell must find no
  // variable left to expand in it.
  auto recipe = parse_recipe(kRecipe + "env:\n  QUOTED: \"it's a $HTTPS_PROXY \\\"x\\\" `y` \\\\ ~\"\n");
  host::HostSnapshot h = ann();
  // Blanks and a semicolon in an override must stay inside one word and not start a second
  // command.
  auto cmd = f.run(recipe, {{"served_model_name", ScalarValue::Str("my model; rm -rf /")}}, {}, h);
  ASSERT_TRUE(cmd.ok());

  EXPECT_EQ(testsupport::shell_words(fake, cmd->display()), cmd->to_argv());

  // Only the user and the cache mount depend on the machine. The copy takes this process's ids and
  // the changed HOME, which the shell fills in when it reads the portable line.
  DockerCommand there = *cmd;
  there.user = {{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid())}};
  there.volumes = {{other_home + "/.cache/huggingface", "/cache/huggingface"}};
  EXPECT_EQ(testsupport::shell_words(fake, cmd->display_portable(h.home, "$HOME")), there.to_argv());
}

}  // namespace
