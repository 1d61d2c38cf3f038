/*
 * Turns resolved settings into engine flags by walking one constant table of key, flag and form.
 * `render` goes through the rows rather than the settings, so the order of the words depends on
 * the table alone, and whatever no row took is handed back as unmapped. Rendering does not notice
 * two keys that share a flag; `validate_no_alias_conflict` has to be called first for that.
 * `key_for_flag_spelling` reads the same table backwards, from a flag's spelling to its key.
 */
#include "core/flags.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/settings.hpp"

namespace flags {

namespace {

// The size is written out: too many rows do not compile, but too few would leave rows with an
// empty key and flag at the end, so change the number with the rows. Two keys may share a flag, as
// `max_num_batched_tokens` and `max_prefill_tokens` do. The form decides what false means:
// `disable_tool_grammar` is followed by its value, while `disable_thinking` vanishes from the
// line.
constexpr std::array<FlagRow, 57> kTable = {{
    {"port", "--port", FlagForm::value},
    {"host", "--host", FlagForm::value},
    {"tensor_parallel", "--tp-size", FlagForm::value},
    {"gpu_memory_utilization", "--gpu-memory-utilization", FlagForm::value},
    {"max_model_len", "--max-seq-len", FlagForm::value},
    {"max_num_seqs", "--max-num-seqs", FlagForm::value},
    {"max_num_batched_tokens", "--max-prefill-tokens", FlagForm::value},
    {"served_model_name", "--model-name", FlagForm::value},
    {"kv_cache_dtype", "--kv-cache-dtype", FlagForm::value},
    {"ep_size", "--ep-size", FlagForm::value},
    {"max_batch_size", "--max-batch-size", FlagForm::value},
    {"block_size", "--block-size", FlagForm::value},
    {"kv_high_precision_layers", "--kv-high-precision-layers", FlagForm::value},
    {"tool_call_parser", "--tool-call-parser", FlagForm::value},
    {"tool_max_tokens", "--tool-max-tokens", FlagForm::value},
    {"disable_tool_grammar", "--disable-tool-grammar", FlagForm::value},
    {"fp8_kv_calibration_tokens", "--fp8-kv-calibration-tokens", FlagForm::value},
    {"scheduling_policy", "--scheduling-policy", FlagForm::value},
    {"tbt_deadline_ms", "--tbt-deadline-ms", FlagForm::value},
    {"max_prefill_tokens", "--max-prefill-tokens", FlagForm::value},
    {"oom_guard_mb", "--oom-guard-mb", FlagForm::value},
    {"ssm_cache_slots", "--ssm-cache-slots", FlagForm::value},
    {"ssm_checkpoint_interval", "--ssm-checkpoint-interval", FlagForm::value},
    {"mtp_quantization", "--mtp-quantization", FlagForm::value},
    {"mtp_vocab", "--mtp-vocab", FlagForm::value},
    {"num_drafts", "--num-drafts", FlagForm::value},
    {"draft_model", "--draft-model", FlagForm::value},
    {"dflash_gamma", "--dflash-gamma", FlagForm::value},
    {"dflash_window_size", "--dflash-window-size", FlagForm::value},
    {"max_thinking_budget", "--max-thinking-budget", FlagForm::value},
    {"model_from_path", "--model-from-path", FlagForm::value},
    {"cache_dir", "--cache-dir", FlagForm::value},
    {"gpu_ordinal", "--gpu-ordinal", FlagForm::value},
    {"high_speed_swap_dir", "--high-speed-swap-dir", FlagForm::value},
    {"high_speed_swap_gb", "--high-speed-swap-gb", FlagForm::value},
    {"high_speed_swap_resident_blocks", "--high-speed-swap-resident-blocks", FlagForm::value},
    {"high_speed_swap_rank", "--high-speed-swap-rank", FlagForm::value},
    {"high_speed_swap_qd", "--high-speed-swap-qd", FlagForm::value},
    {"high_speed_swap_cache_blocks_per_seq", "--high-speed-swap-cache-blocks-per-seq", FlagForm::value},
    {"enable_prefix_caching", "--enable-prefix-caching", FlagForm::switch_},
    {"speculative", "--speculative", FlagForm::switch_},
    {"self_speculative", "--self-speculative", FlagForm::switch_},
    {"ngram_speculative", "--ngram-speculative", FlagForm::switch_},
    {"dflash", "--dflash", FlagForm::switch_},
    {"disable_thinking", "--disable-thinking", FlagForm::switch_},
    {"high_speed_swap", "--high-speed-swap", FlagForm::switch_},
    {"require_auth", "--require-auth", FlagForm::switch_},
    {"api_key", "--auth-token", FlagForm::value},
    {"lm_head_dtype", "--lm-head-dtype", FlagForm::value},
    {"ssm_h_dtype", "--ssm-h-dtype", FlagForm::value},
    {"gdn_fused_norm", "--gdn-fused-norm", FlagForm::value},
    {"ssm_batched_recurrent", "--ssm-batched-recurrent", FlagForm::value},
    {"ssm_tail_midchunk", "--ssm-tail-midchunk", FlagForm::value},
    {"mtp_gate", "--mtp-gate", FlagForm::value},
    {"prefill_varlen_batch", "--prefill-varlen-batch", FlagForm::value},
    {"request_timeout", "--request-timeout", FlagForm::value},
    {"video_allow_ffmpeg", "--video-allow-ffmpeg", FlagForm::switch_},
}};

// Words of a flag with its dashes read as a key would be written.
std::string as_key(std::string_view flag) {
  // `--max-seq-len` becomes `max_seq_len`. For text made only of dashes the search gives npos,
  // which `substr` would reject by throwing; the clamp to the size yields an empty string instead.
  std::string out(flag.substr(std::min(flag.find_first_not_of('-'), flag.size())));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace

std::span<const FlagRow> table() { return kTable; }

std::string to_string(const AliasConflict& e) {
  return fmt::format(
      "recipe keys `{}` and `{}` both render `{}`; set only one (they are aliases, and emitting the flag twice is not "
      "meaningful)",
      e.first, e.second, e.flag);
}

base::Error to_error(const AliasConflict& e) { return base::Error(to_string(e)); }

Rendered render(const chain::ResolvedConfig& config, std::span<const std::string_view> skip) {
  Rendered out;
  // Holds views of the keys in `kTable`, which lives as long as the program, so none of them can
  // dangle.
  std::set<std::string_view> consumed;
  for (const FlagRow& row : kTable) {
    if (std::find(skip.begin(), skip.end(), row.key) != skip.end()) {
      // Marked as consumed whether or not the configuration has the key, which keeps a skipped
      // setting out of `unmapped`.
      consumed.insert(row.key);
      continue;
    }
    auto it = config.values.find(std::string(row.key));
    if (it == config.values.end()) continue;
    // Marked before the form is looked at, so a switch that is false adds no words and still does
    // not show up as unmapped.
    consumed.insert(row.key);
    if (row.form == FlagForm::value) {
      out.words.emplace_back(row.flag);
      // Flag and value are separate words: a `port` of 8000 gives `--port` and `8000`, not
      // `--port=8000`.
      out.words.push_back(it->second.render());
    } else if (settings::truthy(it->second)) {
      out.words.emplace_back(row.flag);
    }
  }
  for (const auto& [key, value] : config.values)
    if (!consumed.contains(key)) out.unmapped.emplace_back(key, value.render());
  return out;
}

base::Result<void, AliasConflict> validate_no_alias_conflict(const chain::ResolvedConfig& config) {
  std::vector<std::pair<std::string_view, std::string_view>> seen;  // flag, key
  // Only the presence of a key counts, not its value, so a pair conflicts even when both hold the
  // same number. The walk stops at the first clash, with the earlier row as `first`: here
  // `max_num_batched_tokens`, then `max_prefill_tokens`.
  for (const FlagRow& row : kTable) {
    if (!config.values.contains(std::string(row.key))) continue;
    for (const auto& [flag, key] : seen)
      if (flag == row.flag) return base::fail(AliasConflict{std::string(key), std::string(row.key), std::string(flag)});
    seen.emplace_back(row.flag, row.key);
  }
  return {};
}

std::optional<std::string> key_for_flag_spelling(std::string_view text) {
  auto row = std::find_if(kTable.begin(), kTable.end(), [&](const FlagRow& r) { return as_key(r.flag) == text; });
  if (row == kTable.end()) return std::nullopt;
  // Some flags read exactly like a key. `max_prefill_tokens` matches the earlier
  // `max_num_batched_tokens` row, and without this test a valid key would be answered with its
  // alias.
  if (settings::lookup(text)) return std::nullopt;
  return std::string(row->key);
}

}  // namespace flags
