/*
 * Checks the settings table and the functions that read it: the schema offered to clients, exact
 * key lookup, validation of a client's whole map, and the check of a single override. The table is
 * the shared source. Rows that are not denied become specs through to_spec, and denied rows carry
 * a reason that validate puts in its refusal. validate and check_override judge the same bounds
 * but differ on purpose in places: the first refuses denied and unknown keys and wants exact value
 * kinds, while the second lets those keys pass and coerces some values first. The last tests cover
 * truthiness and the memory warning.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "core/settings/caution.hpp"

namespace {

using scalar::ScalarValue;
using settings::Bound;
using settings::SettingError;
using settings::SettingMap;
using settings::SettingValue;

// The parameter type chooses which kind of value is held, so I(1) is an integer and F(1.0) a
// float. The cases below depend on that difference, since a bound can refuse a value for its kind
// as well as for its size.
SettingValue I(std::int64_t n) { return {n}; }
SettingValue F(double x) { return {x}; }
SettingValue S(std::string s) { return {std::move(s)}; }

// Pins the two counts and the split between them: 39 offered rows plus 18 denied ones make 57.
// Adding or moving a setting means changing these numbers together with the lists in the next
// test.
TEST(SettingsSchema, OffersThirtyNineInTableOrderAndNoLocallyOnlyKey) {
  auto specs = settings::schema();
  // An assertion rather than an expectation, because the loop below indexes specs up to 38 and
  // must not run on a shorter list.
  ASSERT_EQ(specs.size(), 39u);
  EXPECT_EQ(specs.front().key, "port");
  EXPECT_EQ(specs.front().bound, (Bound{Bound::Int{1, 65535}}));
  EXPECT_EQ(specs.front().group, settings::Group::server);
  EXPECT_FALSE(specs.front().advanced);
  EXPECT_EQ(specs.front().unit, std::nullopt);
  EXPECT_EQ(specs.back().key, "request_timeout");
  EXPECT_EQ(specs.back().bound, (Bound{Bound::Int{0, 86400}}));
  EXPECT_EQ(specs.back().unit, std::optional<std::string>("s"));
  EXPECT_TRUE(specs.back().advanced);

  auto rows = settings::table();
  ASSERT_EQ(rows.size(), 57u);
  // The offered rows come first and in the same order as the schema; the 18 rows
  // only a local user may set follow and never reach a client.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Compares in both directions: a denied row among the first 39 fails, and so does an offered
    // row after them.
    EXPECT_EQ(rows[i].denied(), i >= 39) << rows[i].key;
    if (i < 39) {
      EXPECT_EQ(specs[i].key, rows[i].key);
    }
    // to_spec is the gate between table and schema: it yields a spec for an offered row and
    // nothing for a denied one.
    EXPECT_EQ(rows[i].to_spec().has_value(), !rows[i].denied()) << rows[i].key;
  }
  // These two indexes are the ends of the denied block, 39 being its first row and 39 + 18 - 1 =
  // 56 its last.
  EXPECT_EQ(rows[39].key, "host");
  EXPECT_EQ(rows[56].key, "video_allow_ffmpeg");
  for (const auto& spec : specs) EXPECT_FALSE(spec.locked) << spec.key;
}

// Every row as the settings are defined: a changed bound, unit, group or reason shows here.
TEST(SettingsSchema, TheWholeTable) {
  using B = Bound;
  using G = settings::Group;
  // Holds the spec fields that are compared one by one, so that a failure names the field that
  // changed instead of reporting two unequal specs.
  struct Offered {
    std::string key;
    Bound bound;
    std::optional<std::string> unit;
    G group;
    bool advanced;
  };
  // Matched to the table by position, so a new row has to go in at the same place here. Toggle and
  // BoolValue are separate kinds of bound, and swapping one for the other fails the comparison.
  const std::vector<Offered> offered = {
      {"port", B::Int{1, 65535}, std::nullopt, G::server, false},
      {"tensor_parallel", B::Int{1, 8}, std::nullopt, G::topology, true},
      {"ep_size", B::Int{1, 8}, std::nullopt, G::topology, true},
      {"max_batch_size", B::Int{1, 256}, std::nullopt, G::performance, false},
      {"max_num_seqs", B::Int{1, 256}, std::nullopt, G::performance, false},
      {"max_prefill_tokens", B::Int{256, 262144}, "tokens", G::performance, false},
      {"max_num_batched_tokens", B::Int{256, 262144}, "tokens", G::performance, true},
      {"scheduling_policy", B::Enum{{"fifo", "slai"}}, std::nullopt, G::performance, false},
      {"tbt_deadline_ms", B::Int{1, 10000}, "ms", G::performance, true},
      {"enable_prefix_caching", B::Toggle{}, std::nullopt, G::performance, false},
      {"gpu_memory_utilization", B::Float{0.1, 0.95}, std::nullopt, G::memory_kv, false},
      {"max_model_len", B::Int{256, 262144}, "tokens", G::memory_kv, false},
      {"kv_cache_dtype", B::Enum{{"bf16", "fp8", "nvfp4", "turbo4", "turbo3", "turbo2", "turbo8", "turbo4k_turbo3v", "turbo4k_turbo8v", "turbo3k_turbo8v", "bf16k_turbo4v", "bf16k_turbo3v", "fp8k_turbo4v", "fp8k_turbo3v", "bf16k_turbo2v", "fp8k_turbo2v"}}, std::nullopt, G::memory_kv, false},
      {"kv_high_precision_layers", B::IntOrAuto{0, 256}, std::nullopt, G::memory_kv, true},
      {"block_size", B::Enum{{"8", "16", "32", "64"}}, "tokens", G::memory_kv, true},
      {"oom_guard_mb", B::Int{0, 16384}, "MB", G::memory_kv, true},
      {"fp8_kv_calibration_tokens", B::Int{0, 65536}, "tokens", G::memory_kv, true},
      {"ssm_cache_slots", B::Int{0, 4096}, std::nullopt, G::memory_kv, true},
      {"ssm_checkpoint_interval", B::Int{1, 8192}, std::nullopt, G::memory_kv, true},
      {"speculative", B::Toggle{}, std::nullopt, G::speculative, false},
      {"self_speculative", B::Toggle{}, std::nullopt, G::speculative, true},
      {"ngram_speculative", B::Toggle{}, std::nullopt, G::speculative, true},
      {"dflash", B::Toggle{}, std::nullopt, G::speculative, true},
      {"num_drafts", B::Int{1, 8}, std::nullopt, G::speculative, false},
      {"mtp_quantization", B::Enum{{"bf16", "fp8", "nvfp4"}}, std::nullopt, G::speculative, false},
      {"dflash_gamma", B::Int{1, 16}, std::nullopt, G::speculative, true},
      {"dflash_window_size", B::Int{1, 8192}, std::nullopt, G::speculative, true},
      {"tool_max_tokens", B::Int{64, 65536}, "tokens", G::tools_chat, true},
      {"disable_tool_grammar", B::BoolValue{}, std::nullopt, G::tools_chat, true},
      {"disable_thinking", B::Toggle{}, std::nullopt, G::tools_chat, false},
      {"max_thinking_budget", B::Int{0, 262144}, "tokens", G::tools_chat, true},
      {"lm_head_dtype", B::Enum{{"default", "bf16", "nvfp4", "fp8"}}, std::nullopt, G::performance, true},
      {"ssm_h_dtype", B::Enum{{"f32", "f16", "f16-pool"}}, std::nullopt, G::performance, true},
      {"gdn_fused_norm", B::BoolValue{}, std::nullopt, G::performance, true},
      {"ssm_batched_recurrent", B::BoolValue{}, std::nullopt, G::performance, true},
      {"ssm_tail_midchunk", B::BoolValue{}, std::nullopt, G::performance, true},
      {"prefill_varlen_batch", B::BoolValue{}, std::nullopt, G::performance, true},
      {"mtp_gate", B::Enum{{"auto", "force"}}, std::nullopt, G::speculative, true},
      {"request_timeout", B::Int{0, 86400}, "s", G::server, true},
  };
  // The reasons are compared word for word because they are more than notes: validate copies them
  // into the refusal a client receives. Rewording one in the table means rewording it here.
  const std::vector<std::pair<std::string, std::string>> denied = {
      {"host", "the bind address is a network-exposure decision the agent owns, not a client"},
      {"served_model_name", "an unbounded name with no operational value; the only free string in the table"},
      {"mtp_vocab", "couples to the checkpoint's draft-head artifact; changing it changes what loads"},
      {"draft_model", "loads a second set of weights of the sender's choosing"},
      {"tool_call_parser", "model-coupled correctness pin; changing it away from the recipe can only break tool calls"},
      {"model_from_path", "a filesystem path that changes which weights load — the exact vector this project exists to close"},
      {"cache_dir", "a host path controlling where weights are read and written"},
      {"gpu_ordinal", "host hardware selection, not a property of the deployment"},
      {"api_key", "a credential must not travel from a page into a command line, where `docker inspect` can read it"},
      {"require_auth", "letting a client turn authentication off is a downgrade attack"},
      {"high_speed_swap", "unusable without a swap directory, which is a host path"},
      {"high_speed_swap_dir", "a host path the engine writes to"},
      {"high_speed_swap_gb", "part of the swap family, which is denied as a group"},
      {"high_speed_swap_resident_blocks", "part of the swap family, which is denied as a group"},
      {"high_speed_swap_rank", "part of the swap family, which is denied as a group"},
      {"high_speed_swap_qd", "part of the swap family, which is denied as a group"},
      {"high_speed_swap_cache_blocks_per_seq", "part of the swap family, which is denied as a group"},
      {"video_allow_ffmpeg", "spawns an external decoder process; a recipe may enable that, a client may not"},
  };
  auto rows = settings::table();
  // Guards both loops below, which index rows by the sizes of these two lists.
  ASSERT_EQ(rows.size(), offered.size() + denied.size());
  for (std::size_t i = 0; i < offered.size(); ++i) {
    const Offered& want = offered[i];
    SCOPED_TRACE(want.key);
    auto spec = rows[i].to_spec();
    // Stops before the optional is dereferenced, which would be undefined behaviour had the row
    // become denied.
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->key, want.key);
    EXPECT_EQ(spec->bound, want.bound);
    EXPECT_EQ(spec->unit, want.unit);
    EXPECT_EQ(spec->group, want.group);
    EXPECT_EQ(spec->advanced, want.advanced);
  }
  for (std::size_t i = 0; i < denied.size(); ++i) {
    // Denied rows start right after the offered ones, so denied[0] is checked against rows[39] and
    // denied[17] against rows[56].
    const auto& row = rows[offered.size() + i];
    EXPECT_EQ(row.key, denied[i].first);
    EXPECT_TRUE(row.denied()) << row.key;
    EXPECT_EQ(row.rule.reason, denied[i].second);
  }
}

TEST(SettingsSchema, BoundsTheSpotChecksName) {
  // Neither the pointer from lookup nor the optional from to_spec is checked, so this helper may
  // be given offered keys only. It returns the spec by value, which matters because the optional
  // it comes from is a temporary.
  auto spec = [](std::string_view key) { return *settings::lookup(key)->to_spec(); };
  // std::get throws if the bound is of another kind, so the line also checks that the fraction is
  // a Float bound.
  auto frac = std::get<Bound::Float>(spec("gpu_memory_utilization").bound.kind);
  EXPECT_EQ(frac.min, 0.1);
  EXPECT_EQ(frac.max, 0.95);
  EXPECT_EQ(std::get<Bound::Enum>(spec("block_size").bound.kind).variants,
            (std::vector<std::string>{"8", "16", "32", "64"}));
  auto kv = std::get<Bound::Enum>(spec("kv_cache_dtype").bound.kind).variants;
  ASSERT_EQ(kv.size(), 16u);
  EXPECT_EQ(kv.front(), "bf16");
  EXPECT_EQ(kv.back(), "fp8k_turbo2v");
  EXPECT_EQ(spec("kv_high_precision_layers").bound, (Bound{Bound::IntOrAuto{0, 256}}));
}

// Lookup folds nothing: case, surrounding spaces and hyphens in place of underscores each make a
// different key, and a miss is a null pointer.
TEST(SettingsLookup, MatchesExactlyOrNothing) {
  for (const char* key : {"Port", "PORT", " port", "port ", "max-model-len", "tp_size", ""})
    EXPECT_EQ(settings::lookup(key), nullptr) << key;
  ASSERT_NE(settings::lookup("max_model_len"), nullptr);
  // Denied rows are found as well, so a non-null result does not mean a client may set the key.
  // Callers have to ask denied() too.
  const auto* api = settings::lookup("api_key");
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->denied());
  EXPECT_EQ(api->rule.reason,
            "a credential must not travel from a page into a command line, where `docker inspect` can read it");
}

// validate does not stop at the first problem. It gathers one error for each bad entry, and a
// single bad entry is enough to refuse the map.
TEST(SettingsValidate, RefusesEveryOffenderInKeyOrderAndKeepsNothing) {
  // Three kinds of refusal in one map: a denied key, an unknown key and a value of the wrong kind.
  // max_num_seqs is fine at 4, so it adds no error, yet it is not accepted on its own either.
  auto r = settings::validate({{"api_key", S("x")}, {"banana", I(1)}, {"port", S("8000")}, {"max_num_seqs", I(4)}});
  ASSERT_FALSE(r.ok());
  // Built by a lambda called on the spot so the list can be const. Comparing texts also pins the
  // wording a client sees.
  const std::vector<std::string> texts = [&] {
    std::vector<std::string> t;
    for (const auto& e : r.error()) t.push_back(to_string(e));
    return t;
  }();
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "`api_key` cannot be set remotely: a credential must not travel from a page into a command "
                       "line, where `docker inspect` can read it",
                       "`banana` is not a setting this agent understands",
                       "`port` expected a whole number",
                   }));
}

TEST(SettingsValidate, AcceptsAndNormalises) {
  struct Case {
    const char* name;
    SettingMap in;
    // Empty means the map must be refused. An empty map that is accepted is written SettingMap{},
    // which is a present value, whereas {} leaves the optional without one.
    std::optional<SettingMap> accepted;
    std::string error;  // the one refusal's text when not accepted
  };
  // Both ends of a range are allowed: 0.1 and 0.95 pass and 0.0999 does not. An integer given for
  // a fraction is judged by its size, so 1 fails for exceeding 0.95 and not for its kind. Enum
  // variants are text, so block_size takes "16" but refuses the number 16, and "auto" has to be in
  // lower case.
  const std::vector<Case> cases = {
      {"empty", {}, SettingMap{}, ""},
      {"port out of range", {{"port", I(70000)}}, {}, "`port` must be between 1 and 65535"},
      {"fraction int out of range", {{"gpu_memory_utilization", I(1)}}, {}, "`gpu_memory_utilization` must be between 0.1 and 0.95"},
      {"fraction float", {{"gpu_memory_utilization", F(0.9)}}, SettingMap{{"gpu_memory_utilization", F(0.9)}}, ""},
      {"fraction at its floor", {{"gpu_memory_utilization", F(0.1)}}, SettingMap{{"gpu_memory_utilization", F(0.1)}}, ""},
      {"fraction at its ceiling", {{"gpu_memory_utilization", F(0.95)}}, SettingMap{{"gpu_memory_utilization", F(0.95)}}, ""},
      {"fraction below its floor", {{"gpu_memory_utilization", F(0.0999)}}, {}, "`gpu_memory_utilization` must be between 0.1 and 0.95"},
      {"count at its floor", {{"max_num_seqs", I(1)}}, SettingMap{{"max_num_seqs", I(1)}}, ""},
      {"count below its floor", {{"max_num_seqs", I(0)}}, {}, "`max_num_seqs` must be between 1 and 256"},
      {"block size number", {{"block_size", I(16)}}, {}, "`block_size` must be one of: 8, 16, 32, 64"},
      {"block size text", {{"block_size", S("16")}}, SettingMap{{"block_size", S("16")}}, ""},
      {"auto", {{"kv_high_precision_layers", S("auto")}}, SettingMap{{"kv_high_precision_layers", S("auto")}}, ""},
      {"AUTO", {{"kv_high_precision_layers", S("AUTO")}}, {}, "`kv_high_precision_layers` expected `auto` or a whole number"},
      {"toggle text", {{"speculative", S("yes")}}, {}, "`speculative` expected true or false"},
      {"several good", {{"port", I(9000)}, {"speculative", SettingValue{true}}}, SettingMap{{"port", I(9000)}, {"speculative", SettingValue{true}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = settings::validate(c.in);
    if (c.accepted) {
      ASSERT_TRUE(r.ok());
      // The whole map is compared, so an entry dropped, added or changed by validate would show.
      EXPECT_EQ(*r, *c.accepted);
    } else {
      ASSERT_FALSE(r.ok());
      // One error exactly, so the text check that follows covers the full refusal.
      ASSERT_EQ(r.error().size(), 1u);
      EXPECT_EQ(to_string(r.error()[0]), c.error);
    }
  }
}

// A remote client can never set a key that only the local user may set, whatever value it
// sends, nor smuggle the credential in under the name the resolver renames.
TEST(SettingsValidate, LocallyOnlyKeysAreNeverAcceptedFromAClient) {
  // Counted so that the test cannot pass by finding no denied rows and skipping the loop body.
  int denied = 0;
  for (const auto& row : settings::table()) {
    if (!row.denied()) continue;
    ++denied;
    // One or more values of each kind, the empty string included. The same Denied error is
    // expected for them all, which shows that the key decides before the value is looked at; a
    // kind or range error here would mean the order had changed.
    for (const SettingValue& v : {SettingValue{true}, I(1), F(1.0), S("x"), S("")}) {
      auto r = settings::validate({{std::string(row.key), v}});
      ASSERT_FALSE(r.ok()) << row.key;
      ASSERT_EQ(r.error().size(), 1u);
      EXPECT_EQ(r.error()[0], (SettingError{SettingError::Denied{std::string(row.key), std::string(row.rule.reason)}}));
    }
  }
  EXPECT_EQ(denied, 18);
  // This name gets the unknown-key text and not a denial, because the table has no row for it and
  // validate does no renaming.
  auto r = settings::validate({{"auth_token", S("secret")}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_string(r.error()[0]), "`auth_token` is not a setting this agent understands");
}

// Unlike validate, this takes one key and a loosely typed scalar and returns a single error.
// Success does not prove that the key exists or that a client may set it.
TEST(SettingsCheckOverride, CoercesThenChecks) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* key;
    ScalarValue value;
    std::string error;  // empty: accepted
  };
  // The first three rows pass without any bound being applied, as the keys are denied or unknown.
  // Switches accept any scalar shown, even NaN or the text "false". For an enum the number 16 is
  // matched as the text "16", while 12 matches no variant. No such leniency applies to whole
  // numbers: 8000.0 is refused for its kind although its value is integral.
  const std::vector<Case> cases = {
      {"api_key", ScalarValue{std::string("secret")}, ""},
      {"host", ScalarValue{std::int64_t{5}}, ""},
      {"no_such_setting", ScalarValue{nan}, ""},
      {"speculative", ScalarValue{std::string("false")}, ""},
      {"disable_tool_grammar", ScalarValue{nan}, ""},
      {"block_size", ScalarValue{std::int64_t{16}}, ""},
      {"block_size", ScalarValue{std::int64_t{12}}, "`block_size` must be one of: 8, 16, 32, 64"},
      {"scheduling_policy", ScalarValue{std::string("fifo")}, ""},
      {"port", ScalarValue{std::int64_t{8000}}, ""},
      {"port", ScalarValue{8000.0}, "`port` expected a whole number"},
      {"port", ScalarValue{std::string("eighty")}, "`port` expected a whole number"},
      {"port", ScalarValue{std::int64_t{0}}, "`port` must be between 1 and 65535"},
      {"gpu_memory_utilization", ScalarValue{0.97}, "`gpu_memory_utilization` must be between 0.1 and 0.95"},
      {"kv_high_precision_layers", ScalarValue{std::string("auto")}, ""},
  };
  for (const auto& c : cases) {
    // The key alone would not identify a case, since port and block_size appear several times, so
    // the trace adds the value.
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.render());
    auto r = settings::check_override(c.key, c.value);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(r.ok()) << to_string(r.error());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(to_string(r.error()), c.error);
    }
  }
}

// A number is true unless it equals zero, and a string is true unless it is empty. The text
// "false" is therefore true, which matters because check_override accepts it for a switch.
TEST(SettingsTruthy, SwitchSense) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negative zero equals zero and counts as false. NaN equals nothing, zero included, so it counts
  // as true.
  const std::vector<std::pair<ScalarValue, bool>> cases = {
      {ScalarValue{true}, true},          {ScalarValue{false}, false},
      {ScalarValue{std::int64_t{0}}, false}, {ScalarValue{std::int64_t{-1}}, true},
      {ScalarValue{0.0}, false},          {ScalarValue{-0.0}, false},
      {ScalarValue{nan}, true},           {ScalarValue{0.5}, true},
      {ScalarValue{std::string()}, false}, {ScalarValue{std::string("false")}, true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(settings::truthy(v), want) << v.render();
}

// Three conditions must hold together for a warning: the key is the memory fraction, the device
// name contains one of the known words in any case, and the value is not at or below 0.88.
TEST(SettingsCaution, WarnsOnlyForTheMemoryFractionOnUnifiedMemory) {
  using settings::caution::caution;
  // The leading 0.9 is the value passed in, printed in its short form; the 0.90 later on is fixed
  // wording.
  const std::string expected =
      "gpu_memory_utilization 0.9 is above 0.88 on NVIDIA GB10. 0.90 has frozen a machine of this kind hard enough "
      "to need a power cycle, and unified memory leaves no framebuffer to fall back on. The shipped recipes run at "
      "0.88; raise it only if you can reach the box to reset it.";
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA GB10", 0.9), expected);
  EXPECT_TRUE(caution("gpu_memory_utilization", "nvidia gb10", 0.9).has_value());
  EXPECT_TRUE(caution("gpu_memory_utilization", "Grace BLACKWELL superchip", 0.89).has_value());
  // NaN has to warn too. Every ordered comparison with NaN is false, so a plain "greater than
  // 0.88" test would let it through in silence.
  EXPECT_TRUE(caution("gpu_memory_utilization", "Gb10", std::nan("")).has_value());
  // The threshold itself is allowed, so the three checks from here on each break just one of the
  // conditions.
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA GB10", 0.88), std::nullopt);
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA H100", 0.95), std::nullopt);
  EXPECT_EQ(caution("max_model_len", "NVIDIA GB10", 0.95), std::nullopt);
  // A whole number is printed without a decimal point, so 1.0 appears as 1. The cut at 32
  // characters falls inside the word "above".
  EXPECT_EQ(caution("gpu_memory_utilization", "NVIDIA GB10", 1.0)->substr(0, 32), "gpu_memory_utilization 1 is abov");
}

}  // namespace
