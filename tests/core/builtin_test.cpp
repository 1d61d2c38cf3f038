/*
 * Checks the recipes embedded in the program against a table written out by hand, and checks the
 * rules by which they are collected on a small made-up tree. The table drives two tests: its row
 * order gives the expected listing, and each row is compared with the recipe after it has been
 * looked up and parsed. Adding, renaming or retuning an embedded recipe therefore means editing
 * its row here, and often the fixed counts as well. Two further recipes are kept out of the table
 * because they parse but must be refused for launch.
 */
#include "recipes/builtin.hpp"

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/recipe.hpp"
#include "core/recipe/raw.hpp"

namespace {

using builtin::BuiltinRecipe;
using builtin::EmbeddedDir;
using builtin::EmbeddedEntry;
using builtin::EmbeddedFile;
using recipe::Recipe;

// The engine recipes of the set in listing order, as the set is meant to hold them.
struct Expected {
  // Also gives the file name, `<name>.yaml`, and the last part of the qualified name.
  const char* name;
  // The directory that holds the recipe's file.
  const char* family;
  const char* model;
  // Only the part after the colon; the test puts the same image name before it for each row.
  const char* tag;
  // Expected as both the minimum and the maximum, so each recipe in the table runs on a fixed
  // number of nodes.
  std::uint32_t nodes;
  // Compared with the metadata of the raw recipe, not with a field of the parsed one.
  const char* category;
  const char* defaults;  // "key value, key value" after port and host
};
// Rows must stay sorted by name, character by character and not by number: `qwen3.5-122b` comes
// before `qwen3.5-27b` because `1` sorts before `2`, and `qwen3-vl` comes before `qwen3.5` because
// `-` sorts before `.`. There are 30 rows; the two diffusion recipes are added by the listing
// test.
const Expected kEngineRecipes[] = {
    {"deepseek-v4-flash-nvfp4-ep2", "deepseek-v4", "nvidia/DeepSeek-V4-Flash-NVFP4", "latest", 2, "agent",
     "tensor_parallel 1, ep_size 2, max_model_len 32768, max_batch_size 1, kv_cache_dtype fp8, gpu_memory_utilization 0.90, enable_prefix_caching true, oom_guard_mb 512"},
    {"gemma-4-26b-a4b-nvfp4", "gemma4", "bg-digitalservices/Gemma-4-26B-A4B-it-NVFP4A16", "latest", 1, "agent",
     "max_model_len 8192, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai"},
    {"gemma-4-31b-nvfp4", "gemma4", "nvidia/Gemma-4-31B-IT-NVFP4", "latest", 1, "agent",
     "max_model_len 8192, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai, max_batch_size 2, tool_call_parser gemma4"},
    {"minimax-m2.7-nvfp4-ep2", "minimax-m2.7", "tjarvik/MiniMax-M2.7-NVFP4", "latest", 2, "agent",
     "tensor_parallel 1, ep_size 2, max_model_len 12288, max_batch_size 1, kv_cache_dtype bf16, gpu_memory_utilization 0.90, enable_prefix_caching true, oom_guard_mb 512"},
    {"mistral-small-4-119b-nvfp4", "mistral-small-4", "mistralai/Mistral-Small-4-119B-2603-NVFP4", "latest", 1, "agent",
     "max_model_len 8192, kv_cache_dtype bf16, gpu_memory_utilization 0.88, scheduling_policy slai"},
    {"nemotron-3-nano-30b-a3b-nvfp4", "nemotron-3-nano", "nvidia/NVIDIA-Nemotron-3-Nano-30B-A3B-NVFP4", "latest", 1, "agent",
     "max_model_len 8192, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai"},
    {"nemotron-3-super-120b-a12b-nvfp4", "nemotron-3-super", "nvidia/NVIDIA-Nemotron-3-Super-120B-A12B-NVFP4", "latest", 1, "agent",
     "max_model_len 65536, kv_cache_dtype fp8, kv_high_precision_layers auto, gpu_memory_utilization 0.92, scheduling_policy slai, tool_call_parser qwen3_coder, ssm_cache_slots 0, speculative true"},
    {"qwen3-coder-next-fp8", "qwen3-coder-next", "Qwen/Qwen3-Coder-Next-FP8", "latest", 1, "agent",
     "max_model_len 16384, max_batch_size 1, kv_cache_dtype bf16, gpu_memory_utilization 0.92, scheduling_policy slai, ssm_cache_slots 0, oom_guard_mb 1024, tool_call_parser qwen3_coder"},
    {"qwen3-next-80b-a3b-nvfp4", "qwen3-next", "nvidia/Qwen3-Next-80B-A3B-Instruct-NVFP4", "latest", 1, "agent",
     "max_model_len 8192, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai, speculative true, mtp_quantization bf16, enable_prefix_caching true"},
    {"qwen3-vl-30b-a3b-nvfp4", "qwen3-vl", "ebrandt/Qwen3-VL-30B-A3B-Instruct-NVFP4", "latest", 1, "vision",
     "max_model_len 32768, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai, enable_prefix_caching true"},
    {"qwen3.5-0.8b-bf16-corvane", "qwen3.5", "Qwen/Qwen3.5-0.8B", "latest", 1, "chat",
     "max_model_len 131072, kv_cache_dtype bf16, gpu_memory_utilization 0.5, scheduling_policy slai, speculative false, enable_prefix_caching true"},
    {"qwen3.5-122b-a10b-nvfp4-ep2", "qwen3.5", "rvoss/Qwen3.5-122B-A10B-NVFP4", "latest", 2, "agent",
     "ep_size 2, max_model_len 4096, max_batch_size 1, kv_cache_dtype fp8, gpu_memory_utilization 0.70, scheduling_policy slai, speculative true, mtp_quantization bf16"},
    {"qwen3.5-122b-a10b-nvfp4-single", "qwen3.5", "rvoss/Qwen3.5-122B-A10B-NVFP4", "latest", 1, "agent",
     "max_model_len 16384, kv_cache_dtype fp8, kv_high_precision_layers auto, gpu_memory_utilization 0.92, scheduling_policy slai, max_batch_size 1, max_num_seqs 4, oom_guard_mb 1024, ssm_cache_slots 0, tool_call_parser qwen3_coder"},
    {"qwen3.5-27b-dense-nvfp4", "qwen3.5", "lmarek/Qwen3.5-27B-NVFP4", "latest", 1, "agent",
     "max_model_len 8192, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai"},
    {"qwen3.5-35b-a3b-nvfp4", "qwen3.5", "rvoss/Qwen3.5-35B-A3B-NVFP4", "latest", 1, "agent",
     "max_model_len 8192, max_batch_size 2, max_num_seqs 2, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai, speculative true, mtp_quantization bf16, enable_prefix_caching true, oom_guard_mb 1024"},
    {"qwen3.6-27b-fp8", "qwen3.6", "Qwen/Qwen3.6-27B-FP8", "latest", 1, "chat",
     "max_model_len 262144, max_batch_size 2, max_num_seqs 2, kv_cache_dtype fp8, kv_high_precision_layers auto, gpu_memory_utilization 0.88, scheduling_policy slai, speculative false, mtp_quantization bf16, enable_prefix_caching true, oom_guard_mb 1024"},
    {"qwen3.6-27b-fp8-mtp", "qwen3.6", "Qwen/Qwen3.6-27B-FP8", "dev", 1, "chat",
     "max_model_len 60000, max_batch_size 2, max_num_seqs 2, kv_cache_dtype bf16, gpu_memory_utilization 0.88, scheduling_policy slai, speculative true, num_drafts 1, mtp_quantization bf16, enable_prefix_caching true, oom_guard_mb 1024"},
    {"qwen3.6-27b-nvfp4", "qwen3.6", "nvidia/Qwen3.6-27B-NVFP4", "dev", 1, "agent",
     "max_model_len 32768, max_batch_size 1, kv_cache_dtype bf16, gpu_memory_utilization 0.85, enable_prefix_caching true, ssm_cache_slots 128, ssm_checkpoint_interval 32, speculative true, num_drafts 1, mtp_quantization bf16, tool_call_parser qwen3_coder, disable_tool_grammar true, disable_thinking true"},
    {"qwen3.6-27b-nvfp4-prefill-record", "qwen3.6", "nvidia/Qwen3.6-27B-NVFP4", "latest", 1, "agent",
     "max_model_len 36864, max_batch_size 1, kv_cache_dtype fp8, kv_high_precision_layers auto, gpu_memory_utilization 0.72, enable_prefix_caching true, ssm_cache_slots 256, ssm_checkpoint_interval 16, tool_call_parser hermes, disable_thinking true"},
    {"qwen3.6-27b-nvfp4-unsloth", "qwen3.6", "unsloth/Qwen3.6-27B-NVFP4", "latest", 1, "function-calling",
     "max_model_len 32768, max_batch_size 1, gpu_memory_utilization 0.70, kv_cache_dtype bf16, enable_prefix_caching true, ssm_cache_slots 128, ssm_checkpoint_interval 32, speculative true, mtp_gate force, num_drafts 1, mtp_quantization bf16, tool_call_parser qwen3_coder, disable_tool_grammar true, disable_thinking true, video_allow_ffmpeg true"},
    {"qwen3.6-35b-a3b-fp8-bf16head", "qwen3.6", "Qwen/Qwen3.6-35B-A3B-FP8", "latest", 1, "agent",
     "max_model_len 32768, kv_cache_dtype bf16, gpu_memory_utilization 0.90, scheduling_policy slai, speculative true, mtp_quantization bf16, mtp_gate force, enable_prefix_caching true, lm_head_dtype bf16, kv_high_precision_layers auto, video_allow_ffmpeg true"},
    {"qwen3.6-35b-a3b-fp8-mtp", "qwen3.6", "Qwen/Qwen3.6-35B-A3B-FP8", "latest", 1, "agent",
     "max_model_len 262144, max_batch_size 2, max_prefill_tokens 32768, kv_cache_dtype bf16, kv_high_precision_layers auto, gpu_memory_utilization 0.88, scheduling_policy slai, speculative true, mtp_quantization bf16, enable_prefix_caching true, ssm_cache_slots 256, lm_head_dtype bf16, oom_guard_mb 1024"},
    {"qwen3.6-35b-a3b-fp8-nvfp4head", "qwen3.6", "Qwen/Qwen3.6-35B-A3B-FP8", "latest", 1, "agent",
     "max_model_len 32768, kv_cache_dtype bf16, gpu_memory_utilization 0.90, scheduling_policy slai, speculative true, mtp_quantization bf16, enable_prefix_caching true, lm_head_dtype nvfp4, kv_high_precision_layers auto"},
    {"qwen3.6-35b-a3b-nvfp4", "qwen3.6", "nvidia/Qwen3.6-35B-A3B-NVFP4", "dev", 1, "agent",
     "max_model_len 262144, kv_cache_dtype fp8, gpu_memory_utilization 0.88, scheduling_policy slai, speculative true, num_drafts 1, mtp_quantization bf16, enable_prefix_caching true, fp8_kv_calibration_tokens 256, kv_high_precision_layers auto, ssm_cache_slots 128, ssm_checkpoint_interval 32, tool_call_parser qwen3_coder, disable_tool_grammar true, disable_thinking true"},
    {"qwen3.8-27b-nvfp4-dflash2", "qwen3.8", "unsloth/Qwen3.8-27B-NVFP4", "latest", 1, "interactive",
     "max_model_len 4096, max_batch_size 128, gpu_memory_utilization 0.85, kv_cache_dtype fp8, lm_head_dtype bf16, kv_high_precision_layers auto, scheduling_policy slai, enable_prefix_caching true, ssm_cache_slots 8, ssm_checkpoint_interval 16, dflash true, draft_model dflash-drafts/Qwen3.8-27B-DFlash2, dflash_gamma 8"},
    {"qwen3.8-27b-nvfp4-latency", "qwen3.8", "unsloth/Qwen3.8-27B-NVFP4", "latest", 1, "interactive",
     "max_model_len 32768, max_batch_size 8, gpu_memory_utilization 0.85, kv_cache_dtype fp8, enable_prefix_caching true, ssm_cache_slots 64, ssm_checkpoint_interval 16, speculative true, num_drafts 3, mtp_quantization bf16, scheduling_policy fifo, tool_call_parser qwen3_coder, disable_tool_grammar true, disable_thinking true, ssm_h_dtype f16-pool, gdn_fused_norm true, ssm_batched_recurrent true, ssm_tail_midchunk false, mtp_gate force, prefill_varlen_batch true"},
    {"qwen3.8-27b-nvfp4-throughput", "qwen3.8", "unsloth/Qwen3.8-27B-NVFP4", "latest", 1, "concurrency",
     "max_model_len 2048, max_batch_size 128, gpu_memory_utilization 0.85, kv_cache_dtype fp8, enable_prefix_caching true, ssm_cache_slots 8, ssm_checkpoint_interval 32, speculative true, num_drafts 3, mtp_quantization bf16, scheduling_policy fifo, tool_call_parser qwen3_coder, disable_tool_grammar true, disable_thinking true, ssm_h_dtype f16-pool, gdn_fused_norm true, ssm_batched_recurrent true, ssm_tail_midchunk false, mtp_gate force, prefill_varlen_batch true, request_timeout 0"},
    {"qwen3.8-27b-nvfp4-unsloth", "qwen3.8", "unsloth/Qwen3.8-27B-NVFP4", "latest", 1, "agent",
     "max_model_len 32768, max_batch_size 1, gpu_memory_utilization 0.85, kv_cache_dtype bf16, lm_head_dtype bf16, kv_high_precision_layers auto, scheduling_policy slai, enable_prefix_caching true, ssm_cache_slots 256, ssm_checkpoint_interval 16, speculative true, num_drafts 3, mtp_quantization bf16, video_allow_ffmpeg true"},
    {"qwen3.8-27b-nvfp4-unsloth-bfcl", "qwen3.8", "unsloth/Qwen3.8-27B-NVFP4", "latest", 1, "function-calling",
     "max_model_len 32768, max_batch_size 1, gpu_memory_utilization 0.70, kv_cache_dtype bf16, enable_prefix_caching true, ssm_cache_slots 128, ssm_checkpoint_interval 32, speculative true, num_drafts 1, mtp_quantization bf16, tool_call_parser qwen3_coder, disable_tool_grammar true, disable_thinking true"},
    {"qwen3.8-flash-next-nvfp4", "qwen3.8", "Inferact/Qwen3.8-Flash-Next-NVFP4", "5be3fc1", 1, "chat",
     "max_model_len 2048, max_batch_size 1, gpu_memory_utilization 0.85, kv_cache_dtype bf16"},
};

// Keeps the order and any duplicates of the list, since the tests compare both.
std::vector<std::string> names_of(const std::vector<BuiltinRecipe>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.emplace_back(r.name);
  return out;
}

Recipe parse(const BuiltinRecipe& b) {
  auto r = Recipe::parse(b.name, b.text, recipe::RecipeSource::builtin(std::string(b.path)));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : recipe::to_string(r.error()));
  // A fatal gtest assertion cannot be used in a function that returns a value, and there is no
  // recipe to return here, so the whole test program ends after the failure has been recorded.
  if (!r.ok()) std::abort();
  return *r;
}

TEST(BuiltinSet, ListsThe32InOrder) {
  auto list = builtin::all();
  ASSERT_EQ(list.size(), 32u);
  std::vector<std::string> want;
  for (const auto& e : kEngineRecipes) want.emplace_back(e.name);
  // Puts the two recipes that the table lacks at their sorted place, after `deepseek` and before
  // `gemma`, which brings the 30 names to 32.
  want.insert(want.begin() + 1, {"diffusion-gemma-bf16", "diffusion-gemma-fp8-dynamic"});
  EXPECT_EQ(names_of(list), want);
  EXPECT_EQ(list.front().name, "deepseek-v4-flash-nvfp4-ep2");
  EXPECT_EQ(list.back().name, "qwen3.8-flash-next-nvfp4");
  // Thirteen family directories, every file `<family>/<name>.yaml`.
  std::set<std::string_view> families;
  for (const auto& r : list) {
    std::string_view path = r.path;
    families.insert(path.substr(0, path.find('/')));
    // Everything after the first slash must be the file name, so a recipe in a deeper directory
    // would fail here.
    EXPECT_EQ(path.substr(path.find('/') + 1), std::string(r.name) + ".yaml");
  }
  EXPECT_EQ(families.size(), 13u);
  // The paths already show 13 families, each needing an entry of its own at the root, so 13
  // entries leave no room for an empty directory or a stray file.
  EXPECT_EQ(builtin::RECIPES.entries.size(), 13u);
}

TEST(BuiltinSet, GetMatchesExactNamesOnly) {
  auto found = builtin::get("qwen3.6-27b-fp8");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "qwen3.6/qwen3.6-27b-fp8.yaml");
  EXPECT_EQ(found->name, "qwen3.6-27b-fp8");
  // Each miss is one step from a real name: other letter case, the extension left on, the
  // directory in front, nothing at all, and a leading space.
  for (const char* miss : {"QWEN3.6-27B-FP8", "qwen3.6-27b-fp8.yaml", "qwen3.6/qwen3.6-27b-fp8", "", " qwen3.6-27b-fp8"}) {
    EXPECT_FALSE(builtin::get(miss)) << miss;
  }
}

TEST(BuiltinSet, EngineRecipesMatchTheirTable) {
  for (const auto& e : kEngineRecipes) {
    // Adds the recipe's name to each failure in this round of the loop, including one raised
    // inside parse().
    SCOPED_TRACE(e.name);
    auto b = builtin::get(e.name);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->path, std::string(e.family) + "/" + e.name + ".yaml");
    Recipe r = parse(*b);
    EXPECT_TRUE(r.is_launchable());
    EXPECT_EQ(r.qualified_name(), std::string("@corvane/") + e.name);
    EXPECT_EQ(r.recipe_version, "2");
    EXPECT_EQ(r.model, e.model);
    EXPECT_EQ(r.container, std::string("corvane/corvane-inference-gb10:") + e.tag);
    EXPECT_EQ(r.min_nodes, e.nodes);
    EXPECT_EQ(r.max_nodes, e.nodes);
    EXPECT_TRUE(r.env.empty());
    // A misspelt or unsupported key in an embedded file would turn up here instead of being passed
    // over.
    EXPECT_TRUE(r.unknown_keys.empty());
    ASSERT_TRUE(r.description);
    EXPECT_GT(r.description->size(), 200u);

    // Port and host are the same for each engine recipe, so the table leaves them out. The emplace
    // below does not replace an existing key, so a row could not override these two.
    std::map<std::string, scalar::ScalarValue> want{{"port", scalar::ScalarValue::Int(8888)},
                                                    {"host", scalar::ScalarValue::Str("0.0.0.0")}};
    std::stringstream list(e.defaults);
    std::string item;
    // Splitting `tensor_parallel 1, ep_size 2` at the comma gives `tensor_parallel 1` and `
    // ep_size 2`; the space in front of the second is then removed. A value therefore cannot
    // contain a comma, and a row must not have two commas in a row, since front() needs a nonempty
    // item.
    while (std::getline(list, item, ',')) {
      std::string_view kv = item;
      if (kv.front() == ' ') kv.remove_prefix(1);
      // The first space ends the key and the rest is the value: `ep_size 2` becomes `ep_size` and
      // `2`. The view points into `item`, which the next getline overwrites, so the key is copied
      // into a string of its own.
      std::size_t space = kv.find(' ');
      // The table holds plain text, so from_text has to turn it into a typed value before it can
      // be compared with the recipe's defaults.
      want.emplace(std::string(kv.substr(0, space)), scalar::ScalarValue::from_text(kv.substr(space + 1)));
    }
    // Comparing whole maps also catches a default that the recipe has and the table does not.
    EXPECT_EQ(r.defaults, want);

    // The same text is read a second time in raw form, which is where the category, maintainer,
    // runtime and command are checked.
    auto raw = recipe::raw::RawRecipe::read(b->text);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->metadata.at("category").text, e.category);
    EXPECT_EQ(raw->metadata.at("maintainer").text, "corvane");
    EXPECT_EQ(raw->runtime, "corvane");
    EXPECT_FALSE(raw->command);
  }
}

TEST(BuiltinSet, ReferenceRecipesParseButAreRefused) {
  for (const char* name : {"diffusion-gemma-bf16", "diffusion-gemma-fp8-dynamic"}) {
    SCOPED_TRACE(name);
    auto b = builtin::get(name);
    ASSERT_TRUE(b);
    Recipe r = parse(*b);
    // The `name` key is merely reported as unknown; it is `mods`, listed separately as executable,
    // that the refusal below names.
    EXPECT_EQ(r.unknown_keys, std::vector<std::string>{"name"});
    EXPECT_EQ(r.executable_keys, std::vector<std::string>{"mods"});
    EXPECT_EQ(r.container, "vllm-node");
    EXPECT_EQ(r.min_nodes, 1u);
    EXPECT_EQ(r.max_nodes, 1u);
    EXPECT_EQ(r.defaults.at("port"), scalar::ScalarValue::Int(8009));
    EXPECT_EQ(r.defaults.at("gpu_memory_utilization"), scalar::ScalarValue::Float(0.8));
    // Only two of the five defaults are checked by value; the count still catches one that is
    // added or dropped.
    EXPECT_EQ(r.defaults.size(), 5u);
    EXPECT_TRUE(r.env.empty());
    // Parsing succeeds and the refusal comes from this separate check, so such a recipe can still
    // be listed and inspected. The error's kind says why, and its text has to name the offending
    // key in brackets.
    auto why = r.launchable();
    ASSERT_FALSE(why.ok());
    EXPECT_EQ(why.error().kind, recipe::NotLaunchable::Kind::ExecutableContent);
    EXPECT_NE(recipe::to_string(why.error()).find("[mods]"), std::string::npos);
  }
  // The lookups are dereferenced without a check because the ASSERT_TRUE in the loop above ends
  // the test if either name is missing.
  EXPECT_EQ(parse(*builtin::get("diffusion-gemma-bf16")).model, "google/diffusiongemma-26B-A4B-it");
  EXPECT_EQ(parse(*builtin::get("diffusion-gemma-fp8-dynamic")).model,
            "RedHatAI/diffusiongemma-26B-A4B-it-FP8-dynamic");
}

// A small tree of the same shape as the embedded one, for the walk's rules.
constexpr EmbeddedFile kNested{"a/deep/nested.yaml", "model: n\n"};
// An entry holds a directory pointer and a file pointer, one of them null. The pointed-to objects
// are at namespace scope, so they have static storage and their addresses can be used in constexpr
// data.
constexpr EmbeddedEntry kDeepEntries[] = {{nullptr, &kNested}};
constexpr EmbeddedDir kDeep{"a/deep", kDeepEntries};
// This file and the next two must be skipped: the walk takes only the exact lower-case ending
// `.yaml`, not `.yml`, `.YAML` or a name without an extension.
constexpr EmbeddedFile kYml{"a/other.yml", "x"};
constexpr EmbeddedFile kUpper{"a/shout.YAML", "x"};
constexpr EmbeddedFile kBare{"a/README", "x"};
constexpr EmbeddedFile kTwinA{"a/twin.yaml", "first"};
// The name qualifies but the content does not: neither byte can occur in valid UTF-8, so the walk
// has to leave the file out.
constexpr EmbeddedFile kBadBytes{"a/zbad.yaml", "\xff\xfe"};
// Only the final `.yaml` is cut off, so the recipe is called `v1.2` and not `v1`.
constexpr EmbeddedFile kDotted{"a/v1.2.yaml", "x"};
constexpr EmbeddedEntry kAEntries[] = {{&kDeep, nullptr}, {nullptr, &kBare},   {nullptr, &kYml},     {nullptr, &kUpper},
                                       {nullptr, &kTwinA}, {nullptr, &kDotted}, {nullptr, &kBadBytes}};
constexpr EmbeddedDir kA{"a", kAEntries};
constexpr EmbeddedFile kTwinB{"b/twin.yaml", "second"};
constexpr EmbeddedEntry kBEntries[] = {{nullptr, &kTwinB}};
constexpr EmbeddedDir kB{"b", kBEntries};
// A directory without entries must add nothing and must not disturb the walk.
constexpr EmbeddedDir kEmpty{"c", {}};
constexpr EmbeddedEntry kRootEntries[] = {{&kA, nullptr}, {&kB, nullptr}, {&kEmpty, nullptr}};
constexpr EmbeddedDir kRoot{"", kRootEntries};

TEST(BuiltinSet, WalkKeepsOnlyUsableYamlFiles) {
  auto walked = builtin::collect_builtin(kRoot);
  // The plain walk follows the order of the entries and goes down into a directory where it meets
  // it. `a/deep` comes first in `a`, so `nested` leads, and the twin from `b` comes last.
  EXPECT_EQ(names_of(walked), (std::vector<std::string>{"nested", "twin", "v1.2", "twin"}));
  auto list = builtin::all(kRoot);
  // The listing is sorted by name, which moves the second twin ahead of `v1.2`. Duplicate names
  // are both kept.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"nested", "twin", "twin", "v1.2"}));
  EXPECT_EQ(list[0].path, "a/deep/nested.yaml");
  // Equal names must keep their walk order, the file from `a` before the one from `b`; a sort that
  // is not stable could swap them.
  EXPECT_EQ(list[1].text, "first");
  EXPECT_EQ(list[2].text, "second");
  // With two recipes of the same name, the lookup returns the one that comes first in the listing.
  auto twin = builtin::get("twin", kRoot);
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->path, "a/twin.yaml");
  // Skipped files cannot be reached by lookup either, even under the name they would have had
  // without their extension.
  EXPECT_FALSE(builtin::get("other", kRoot));
  EXPECT_FALSE(builtin::get("zbad", kRoot));
}

}  // namespace
