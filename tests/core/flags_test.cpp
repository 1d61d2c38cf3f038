/*
 * Checks the table that turns resolved settings into command-line words, and the layering that
 * produces those settings. The table tests tie flag rows to setting rows by key, so a setting
 * without a flag row fails here. Rendered results are compared whole, which covers both the words
 * and the list of unmapped keys. The last test covers the merge of defaults, lower and upper
 * layers into the ResolvedConfig that the renderer takes.
 */
#include "core/flags.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/chain.hpp"
#include "core/settings.hpp"

namespace {

using chain::ResolvedConfig;
using scalar::ScalarValue;

// These shorthands fix which kind of value a case holds, because rendering depends on it: an
// integer 0, an empty text and a false boolean are separate cases.
ScalarValue I(std::int64_t n) { return {n}; }
ScalarValue S(std::string s) { return {std::move(s)}; }
ScalarValue B(bool b) { return {b}; }

TEST(FlagTable, CoversEverySettingKeyOnce) {
  auto rows = flags::table();
  // The row count is pinned, so adding or removing a row means updating this number too.
  ASSERT_EQ(rows.size(), 57u);
  EXPECT_EQ(rows.front().key, "port");
  EXPECT_EQ(rows.back().key, "video_allow_ffmpeg");
  std::set<std::string_view> flag_keys, setting_keys;
  // insert reports false in second for a key already present, so a duplicate row fails by name;
  // comparing the two sets alone would hide it.
  for (const auto& r : rows) EXPECT_TRUE(flag_keys.insert(r.key).second) << r.key;
  for (const auto& r : settings::table()) setting_keys.insert(r.key);
  EXPECT_EQ(flag_keys, setting_keys);
  // Switch rows are exactly the toggle settings plus three locally-only keys.
  std::set<std::string_view> switches, expected = {"high_speed_swap", "require_auth", "video_allow_ffmpeg"};
  for (const auto& r : rows)
    if (r.form == flags::FlagForm::switch_) switches.insert(r.key);
  // Comparing both ways means a setting that becomes a toggle must also get the switch_ form, and
  // the reverse.
  for (const auto& r : settings::table())
    if (r.rule.kind == settings::RuleKind::toggle) expected.insert(r.key);
  EXPECT_EQ(switches, expected);
}

TEST(FlagRender, WordsFollowTheTableAndUnmappedFollowKeys) {
  // In want, the command-line words come first and the unmapped key and value pairs second.
  struct Case {
    const char* name;
    ResolvedConfig config;
    std::vector<std::string_view> skip;
    flags::Rendered want;
  };
  // A switch gives its bare flag or nothing, while a value boolean spells its value out:
  // speculative=false vanishes, but gdn_fused_norm=false gives `--gdn-fused-norm false`. In the
  // last case the words follow the table and not the order of the keys, and `Port` is unmapped
  // because keys match by exact case.
  const std::vector<Case> cases = {
      {"switch false, value booleans",
       {{{"speculative", B(false)}, {"port", I(8000)}, {"gdn_fused_norm", B(false)}}},
       {},
       {{"--port", "8000", "--gdn-fused-norm", "false"}, {}}},
      {"any non-empty text switches on",
       {{{"enable_prefix_caching", S("no")}}},
       {},
       {{"--enable-prefix-caching"}, {}}},
      {"empty text and zero switch off",
       {{{"enable_prefix_caching", S("")}, {"dflash", I(0)}}},
       {},
       {{}, {}}},
      {"unknown key is unmapped", {{{"no_such", I(1)}}}, {}, {{}, {{"no_such", "1"}}}},
      {"skipped key renders nothing and is not unmapped", {{{"port", I(8000)}}}, {"port"}, {{}, {}}},
      {"credential", {{{"api_key", S("s3cret")}}}, {}, {{"--auth-token", "s3cret"}, {}}},
      {"table order, renamed flags, float text",
       {{{"tensor_parallel", I(2)}, {"max_model_len", I(4096)}, {"gpu_memory_utilization", ScalarValue{0.90}},
         {"Port", I(1)}, {"served_model_name", S("m")}, {"zz", B(true)}, {"high_speed_swap", B(true)}}},
       {},
       {{"--tp-size", "2", "--gpu-memory-utilization", "0.9", "--max-seq-len", "4096", "--model-name", "m",
         "--high-speed-swap"},
        {{"Port", "1"}, {"zz", "true"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags::render(c.config, c.skip), c.want);
  }
}

// Both keys carry 512 and are still refused, since the presence of the two keys is what counts.
// The error names max_num_batched_tokens first although the config lists it second.
TEST(FlagAliases, TwoKeysOfOneFlagConflictWhateverTheirValues) {
  auto r = flags::validate_no_alias_conflict({{{"max_prefill_tokens", I(512)}, {"max_num_batched_tokens", I(512)}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (flags::AliasConflict{"max_num_batched_tokens", "max_prefill_tokens", "--max-prefill-tokens"}));
  EXPECT_EQ(to_string(r.error()),
            "recipe keys `max_num_batched_tokens` and `max_prefill_tokens` both render `--max-prefill-tokens`; set "
            "only one (they are aliases, and emitting the flag twice is not meaningful)");
  EXPECT_TRUE(flags::validate_no_alias_conflict({{{"max_prefill_tokens", I(512)}, {"port", I(1)}}}).ok());
  EXPECT_TRUE(flags::validate_no_alias_conflict({}).ok());
}

// A match needs underscores, lower case and no leading dashes, and the result is a key spelled
// differently from the flag. `port` and `max_prefill_tokens` are already keys, so they give
// nothing.
TEST(FlagSpelling, NamesTheKeyBehindAnEngineFlag) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"max_seq_len", "max_model_len"},
      {"tp_size", "tensor_parallel"},
      {"auth_token", "api_key"},
      {"model_name", "served_model_name"},
      {"port", std::nullopt},
      {"max_prefill_tokens", std::nullopt},
      {"max_batched_tokens", std::nullopt},
      {"max-seq-len", std::nullopt},
      {"--max-seq-len", std::nullopt},
      {"MAX_SEQ_LEN", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(flags::key_for_flag_spelling(text), want) << text;
}

TEST(ResolvedConfig, LayersAndTheCredentialRename) {
  using L = chain::Layer;
  struct Case {
    const char* name;
    L defaults, lower, upper;
    L want;
  };
  // Layers merge by exact key: a=1, b=1, then a=2, b=2, then b=3 ends as a=2, b=3. An auth_token
  // from the upper layer still loses to an api_key from the defaults, and it is dropped from the
  // result.
  const std::vector<Case> cases = {
      {"upper wins", {{"port", I(8000)}}, {}, {{"port", I(9000)}}, {{"port", I(9000)}}},
      {"lower over defaults, upper over lower", {{"a", I(1)}, {"b", I(1)}}, {{"a", I(2)}, {"b", I(2)}}, {{"b", I(3)}},
       {{"a", I(2)}, {"b", I(3)}}},
      {"auth_token becomes api_key", {{"auth_token", S("a")}}, {}, {}, {{"api_key", S("a")}}},
      {"api_key keeps its own value", {{"api_key", S("b")}}, {}, {{"auth_token", S("a")}}, {{"api_key", S("b")}}},
      {"keys stay as written", {{"port", I(8000)}}, {}, {{"Port", I(1)}}, {{"Port", I(1)}, {"port", I(8000)}}},
      {"empty", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResolvedConfig::resolve(c.defaults, c.lower, c.upper).values, c.want);
  }
}

}  // namespace
