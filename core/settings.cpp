/*
 * Keeps the settings rules in a compile-time array and answers questions about it: find a row,
 * list what clients may change, check a value. Both checks go through lookup and then
 * SettingRule::bound, which turns the row's compact rule into the protocol's Bound, whose check
 * gives the verdict. The local path takes one key and coerces its value first; the client path
 * checks values as sent and gathers the refusals of the whole map. A denied rule has no bound, so
 * callers test denied() before dereferencing one. The table is constant, so no call here changes
 * shared state.
 */
#include "core/settings.hpp"

#include <array>
#include <cmath>

namespace settings {

namespace {

// Sets only the integer limits; the other parameters keep their defaults and are not read for this
// kind. Both limits go unchanged into Bound::Int, so for port the client is given 1 and 65535.
constexpr SettingRule int_range(std::int64_t min, std::int64_t max) {
  return {.kind = RuleKind::int_range, .int_min = min, .int_max = max};
}
// Carries the same two limits as int_range; only the kind tells the rules apart, and it makes
// bound() choose Bound::IntOrAuto instead.
constexpr SettingRule int_or_auto(std::int64_t min, std::int64_t max) {
  return {.kind = RuleKind::int_or_auto, .int_min = min, .int_max = max};
}
constexpr SettingRule float_range(double min, double max) {
  return {.kind = RuleKind::float_range, .float_min = min, .float_max = max};
}
// Stores a view, not a copy, so the array passed in must have static storage, as the
// namespace-level arrays below do; otherwise the constant table could not refer to it.
constexpr SettingRule enumeration(std::span<const std::string_view> variants) {
  return {.kind = RuleKind::enumeration, .variants = variants};
}
// The two switch kinds are coerced alike through truthy, but bound() gives them different
// alternatives, so changing a row from one to the other changes what clients receive.
constexpr SettingRule toggle() { return {.kind = RuleKind::toggle}; }
constexpr SettingRule bool_value() { return {.kind = RuleKind::bool_value}; }

// The arguments fill SettingDef by position, so their order must follow its members. Label and
// help are both string views, and swapping them in a row would still compile.
constexpr SettingDef offered(std::string_view key, SettingRule rule, std::string_view label, std::string_view help,
                             std::optional<std::string_view> unit, bool advanced, Group group) {
  return {key, rule, label, help, unit, advanced, group};
}
// The denied kind is what keeps the row out of schema() and makes validate refuse it with this
// reason, so the reason is text meant for a client. The remaining members are fillers, since
// to_spec returns before reading them.
constexpr SettingDef locally_only(std::string_view key, std::string_view reason) {
  return {key, {.kind = RuleKind::denied, .reason = reason}, "", "", std::nullopt, false, Group::server};
}

// Order matters in these lists: bound() copies them front to back, so a client receives the
// choices in the order written here.
constexpr std::string_view k_scheduling_policy[] = {"fifo", "slai"};
constexpr std::string_view k_kv_cache_dtype[] = {"bf16", "fp8", "nvfp4", "turbo4", "turbo3", "turbo2", "turbo8", "turbo4k_turbo3v", "turbo4k_turbo8v", "turbo3k_turbo8v", "bf16k_turbo4v", "bf16k_turbo3v", "fp8k_turbo4v", "fp8k_turbo3v", "bf16k_turbo2v", "fp8k_turbo2v"};
// The sizes are text because the setting is an enumeration. coerce renders a local number to text
// before the check, while a client's value is checked in the type it arrived in.
constexpr std::string_view k_block_size[] = {"8", "16", "32", "64"};
constexpr std::string_view k_mtp_quantization[] = {"bf16", "fp8", "nvfp4"};
constexpr std::string_view k_lm_head_dtype[] = {"default", "bf16", "nvfp4", "fp8"};
constexpr std::string_view k_ssm_h_dtype[] = {"f32", "f16", "f16-pool"};
constexpr std::string_view k_mtp_gate[] = {"auto", "force"};

// Offered rows first, in presentation order, then the rows only a local user may set.
constexpr std::array kTable = {
    offered("port", int_range(1, 65535), "Port", "Port the model server listens on.", std::nullopt, false, Group::server),
    offered("tensor_parallel", int_range(1, 8), "Tensor parallel", "Tensor-parallel degree.", std::nullopt, true, Group::topology),
    offered("ep_size", int_range(1, 8), "Expert parallel", "Expert-parallel degree.", std::nullopt, true, Group::topology),
    offered("max_batch_size", int_range(1, 256), "Max batch size", "Concurrent sequences decoded together.", std::nullopt, false, Group::performance),
    offered("max_num_seqs", int_range(1, 256), "Max sequences", "Concurrent sequences admitted.", std::nullopt, false, Group::performance),
    offered("max_prefill_tokens", int_range(256, 262144), "Max prefill tokens", "Largest prefill chunk.", "tokens", false, Group::performance),
    offered("max_num_batched_tokens", int_range(256, 262144), "Max batched tokens", "Alias of max prefill tokens.", "tokens", true, Group::performance),
    offered("scheduling_policy", enumeration(k_scheduling_policy), "Scheduling policy", "How queued requests are ordered.", std::nullopt, false, Group::performance),
    offered("tbt_deadline_ms", int_range(1, 10000), "Time-between-tokens deadline", "Latency target the scheduler aims for.", "ms", true, Group::performance),
    offered("enable_prefix_caching", toggle(), "Prefix caching", "Reuse KV for shared prompt prefixes.", std::nullopt, false, Group::performance),
    offered("gpu_memory_utilization", float_range(0.1, 0.95), "Memory fraction", "Share of the memory pool the engine may use.", std::nullopt, false, Group::memory_kv),
    offered("max_model_len", int_range(256, 262144), "Context length", "Longest sequence the server will accept.", "tokens", false, Group::memory_kv),
    offered("kv_cache_dtype", enumeration(k_kv_cache_dtype), "KV cache dtype", "Precision of the key/value cache.", std::nullopt, false, Group::memory_kv),
    offered("kv_high_precision_layers", int_or_auto(0, 256), "High-precision KV layers", "Layers kept at higher KV precision.", std::nullopt, true, Group::memory_kv),
    offered("block_size", enumeration(k_block_size), "KV block size", "Paged-attention block size.", "tokens", true, Group::memory_kv),
    offered("oom_guard_mb", int_range(0, 16384), "OOM guard", "Memory held back as headroom.", "MB", true, Group::memory_kv),
    offered("fp8_kv_calibration_tokens", int_range(0, 65536), "FP8 KV calibration", "Tokens used to calibrate an FP8 KV cache.", "tokens", true, Group::memory_kv),
    offered("ssm_cache_slots", int_range(0, 4096), "SSM cache slots", "State-space cache slots preallocated.", std::nullopt, true, Group::memory_kv),
    offered("ssm_checkpoint_interval", int_range(1, 8192), "SSM checkpoint interval", "How often SSM state is checkpointed.", std::nullopt, true, Group::memory_kv),
    offered("speculative", toggle(), "Speculative decoding", "Draft tokens ahead and verify them.", std::nullopt, false, Group::speculative),
    offered("self_speculative", toggle(), "Self-speculative", "Draft with the model's own early layers.", std::nullopt, true, Group::speculative),
    offered("ngram_speculative", toggle(), "N-gram speculative", "Draft from prompt n-grams.", std::nullopt, true, Group::speculative),
    offered("dflash", toggle(), "DFlash", "Enable the DFlash draft path.", std::nullopt, true, Group::speculative),
    offered("num_drafts", int_range(1, 8), "Draft tokens", "Tokens drafted per verification step.", std::nullopt, false, Group::speculative),
    offered("mtp_quantization", enumeration(k_mtp_quantization), "MTP precision", "Precision of the draft head.", std::nullopt, false, Group::speculative),
    offered("dflash_gamma", int_range(1, 16), "DFlash gamma", "DFlash draft depth.", std::nullopt, true, Group::speculative),
    offered("dflash_window_size", int_range(1, 8192), "DFlash window", "DFlash lookahead window.", std::nullopt, true, Group::speculative),
    offered("tool_max_tokens", int_range(64, 65536), "Tool call budget", "Token budget for a tool call.", "tokens", true, Group::tools_chat),
    offered("disable_tool_grammar", bool_value(), "Disable tool grammar", "Turn off grammar-constrained tool calls.", std::nullopt, true, Group::tools_chat),
    offered("disable_thinking", toggle(), "Disable thinking", "Suppress reasoning output.", std::nullopt, false, Group::tools_chat),
    offered("max_thinking_budget", int_range(0, 262144), "Thinking budget", "Cap on reasoning tokens.", "tokens", true, Group::tools_chat),
    offered("lm_head_dtype", enumeration(k_lm_head_dtype), "LM head precision", "Precision of the output projection. Recipes pin this for correctness, not speed.", std::nullopt, true, Group::performance),
    offered("ssm_h_dtype", enumeration(k_ssm_h_dtype), "SSM state precision", "Precision of the recurrent state carried between chunks.", std::nullopt, true, Group::performance),
    offered("gdn_fused_norm", bool_value(), "Fused GDN norm", "Fuse the gated-delta-net normalisation into the preceding kernel.", std::nullopt, true, Group::performance),
    offered("ssm_batched_recurrent", bool_value(), "Batched recurrence", "Run the recurrent tail batched across sequences rather than one at a time.", std::nullopt, true, Group::performance),
    offered("ssm_tail_midchunk", bool_value(), "Mid-chunk tail", "Start the recurrent tail inside a chunk instead of at its boundary.", std::nullopt, true, Group::performance),
    offered("prefill_varlen_batch", bool_value(), "Variable-length prefill", "Batch prefills of differing lengths without padding them to match.", std::nullopt, true, Group::performance),
    offered("mtp_gate", enumeration(k_mtp_gate), "MTP gate", "Whether multi-token prediction is used when available, or always.", std::nullopt, true, Group::speculative),
    offered("request_timeout", int_range(0, 86400), "Request timeout", "How long a single request may run before it is cut. 0 disables the deadline.", "s", true, Group::server),

    // A remote client naming one of these is refused with the reason.
    locally_only("host", "the bind address is a network-exposure decision the agent owns, not a client"),
    locally_only("served_model_name", "an unbounded name with no operational value; the only free string in the table"),
    locally_only("mtp_vocab", "couples to the checkpoint's draft-head artifact; changing it changes what loads"),
    locally_only("draft_model", "loads a second set of weights of the sender's choosing"),
    locally_only("tool_call_parser", "model-coupled correctness pin; changing it away from the recipe can only break tool calls"),
    locally_only("model_from_path", "a filesystem path that changes which weights load — the exact vector this project exists to close"),
    locally_only("cache_dir", "a host path controlling where weights are read and written"),
    locally_only("gpu_ordinal", "host hardware selection, not a property of the deployment"),
    locally_only("api_key", "a credential must not travel from a page into a command line, where `docker inspect` can read it"),
    locally_only("require_auth", "letting a client turn authentication off is a downgrade attack"),
    locally_only("high_speed_swap", "unusable without a swap directory, which is a host path"),
    locally_only("high_speed_swap_dir", "a host path the engine writes to"),
    locally_only("high_speed_swap_gb", "part of the swap family, which is denied as a group"),
    locally_only("high_speed_swap_resident_blocks", "part of the swap family, which is denied as a group"),
    locally_only("high_speed_swap_rank", "part of the swap family, which is denied as a group"),
    locally_only("high_speed_swap_qd", "part of the swap family, which is denied as a group"),
    locally_only("high_speed_swap_cache_blocks_per_seq", "part of the swap family, which is denied as a group"),
    locally_only("video_allow_ffmpeg", "spawns an external decoder process; a recipe may enable that, a client may not"),
};

// There are 39 offered rows and 18 locally-only ones. Adding or removing a row stops the build
// until this count is changed too, so a row cannot disappear unnoticed.
static_assert(kTable.size() == 57);

// Compares each pair of rows once, 57 * 56 / 2 = 1596 comparisons, done by the compiler for the
// assertion below. lookup returns the first match, so a repeated key would leave its second row
// unreachable there.
constexpr bool keys_unique() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    for (std::size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].key == kTable[j].key) return false;
  return true;
}
static_assert(keys_unique());

// Coerces a local override to the kind its setting expects, before the bound check.
SettingValue coerce(const SettingRule& rule, const scalar::ScalarValue& v) {
  // Switches go by truthiness, so the local text "false" becomes true, because it is not empty.
  // Enumerations go by rendered text, which lets a number match a choice such as "16".
  switch (rule.kind) {
    case RuleKind::toggle:
    case RuleKind::bool_value:
      return SettingValue{truthy(v)};
    case RuleKind::enumeration:
      return SettingValue{v.render()};
    // Both kinds of range and the integer-or-auto kind get the value in the type it came with: the
    // text "8080" for port is still text when the bound judges it. A denied rule does not get this
    // far, because check_override returns before coercing.
    default:
      return to_setting_value(v);
  }
}

}  // namespace

// Dispatches on the alternative the value holds at run time, while the branches inside are picked
// at compile time for each type, so one that would not compile for a type is dropped.
bool truthy(const scalar::ScalarValue& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Text is judged by length alone, so "0" and "no" both count as on. The last branch
        // compares with a value-initialised T, which is false for a boolean and 0 for an integer.
        if constexpr (std::is_same_v<T, std::string>)
          return !x.empty();
        else if constexpr (std::is_same_v<T, double>)
          return x != 0.0 || std::isnan(x);  // -0.0 compares equal to 0.0, so it is false
        else
          return x != T{};
      },
      v.value);
}

// Builds a fresh Bound on each call. The enumeration's choices are copied into owned strings, so
// the result does not point back into the table.
std::optional<Bound> SettingRule::bound() const {
  std::optional<Bound> out;
  // Each bound is moved in through the variant's move, which moves the one alternative it
  // holds; g++ 12 sees every alternative's move on each path, and warns that an enumeration's
  // list, in a bound that holds none, may be read unset.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  switch (kind) {
    case RuleKind::int_range: out = Bound{Bound::Int{int_min, int_max}}; break;
    case RuleKind::float_range: out = Bound{Bound::Float{float_min, float_max}}; break;
    case RuleKind::enumeration: out = Bound{Bound::Enum{std::vector<std::string>(variants.begin(), variants.end())}}; break;
    case RuleKind::toggle: out = Bound{Bound::Toggle{}}; break;
    case RuleKind::bool_value: out = Bound{Bound::BoolValue{}}; break;
    case RuleKind::int_or_auto: out = Bound{Bound::IntOrAuto{int_min, int_max}}; break;
    // Leaves the result empty. This is the only kind that does, which is why a caller that has
    // ruled out denied() may dereference the bound without testing it.
    case RuleKind::denied: break;
  }
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  return out;
}

// The bound doubles as the test for a denied row: without one there is no spec. Every text is
// copied into an owned string, so a spec can be changed or kept apart from its row.
std::optional<SettingSpec> SettingDef::to_spec() const {
  auto b = rule.bound();
  if (!b) return std::nullopt;
  return SettingSpec{
      .key = std::string(key),
      .bound = std::move(*b),
      .label = std::string(label),
      .help = std::string(help),
      .unit = unit ? std::optional<std::string>(std::string(*unit)) : std::nullopt,
      .group = group,
      .advanced = advanced,
      .locked = false,
  };
}

// The span covers a constant with static storage, so it stays valid for the whole run and callers
// need not copy the rows.
std::span<const SettingDef> table() { return kTable; }

// A linear scan that binds each row by reference; the address returned is therefore that of the
// table's own element, valid for the whole run and not to be freed. A copied loop variable would
// leave it dangling.
const SettingDef* lookup(std::string_view key) {
  for (const auto& row : kTable)
    if (row.key == key) return &row;
  return nullptr;
}

// Denied rows drop out because their to_spec is empty, so 39 of the 57 rows remain, in the order
// the table presents them.
std::vector<SettingSpec> schema() {
  std::vector<SettingSpec> out;
  for (const auto& row : kTable)
    if (auto spec = row.to_spec()) out.push_back(std::move(*spec));
  return out;
}

// Rewraps whichever alternative is held and checks no bound. The lambda is compiled for every
// alternative, so a scalar type that SettingValue cannot take stops the build here.
SettingValue to_setting_value(const scalar::ScalarValue& v) {
  return std::visit([](const auto& x) { return SettingValue{x}; }, v.value);
}

// The reverse step, with the same demand the other way round: each alternative of SettingValue
// must be one that ScalarValue accepts.
scalar::ScalarValue to_scalar(const SettingValue& v) {
  return std::visit([](const auto& x) { return scalar::ScalarValue{x}; }, v.value);
}

// Gives a verdict only. The coerced value is used for the check and then dropped, so on success
// the caller still holds the value as it was written.
base::Result<void, SettingError> check_override(std::string_view key, const scalar::ScalarValue& value) {
  const SettingDef* row = lookup(key);
  // The refusal of locally-only keys is aimed at remote clients; a local user may set them.
  if (!row || row->denied()) return {};
  // Dereferencing the bound relies on the return above: only a denied row has none.
  auto checked = row->rule.bound()->check(key, coerce(row->rule, value));
  if (!checked) return base::fail(std::move(checked).error());
  return {};
}

// Puts each key in exactly one place, accepted or errors, and goes on after a refusal so that the
// client hears of all of them at once. An empty map is accepted and gives an empty map.
base::Result<SettingMap, std::vector<SettingError>> validate(const SettingMap& values) {
  std::vector<SettingError> errors;
  SettingMap accepted;
  for (const auto& [key, value] : values) {
    const SettingDef* row = lookup(key);
    if (!row) {
      errors.push_back({SettingError::UnknownKey{key}});
    } else if (row->denied()) {
      errors.push_back({SettingError::Denied{key, std::string(row->rule.reason)}});
    } else if (auto checked = row->rule.bound()->check(key, value)) {
      // Stores the value that the check returned, not the one submitted, so whatever form the
      // check settles on is what the caller gets.
      accepted.emplace(key, std::move(checked).value());
    } else {
      errors.push_back(std::move(checked).error());
    }
  }
  // One refusal discards everything accepted so far: a valid port sent together with host yields
  // only the error for host.
  if (!errors.empty()) return base::fail(std::move(errors));
  return accepted;
}

}  // namespace settings
