#pragma once
// Settings have recipe keys; the engine takes command-line flags. This is the one
// table between the two, and what is done with it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "core/chain.hpp"

namespace flags {

// `value`: the flag followed by the value's text; `switch_`: the flag alone, when true.
enum class FlagForm { value, switch_ };

struct FlagRow {
  std::string_view key;
  std::string_view flag;
  FlagForm form = FlagForm::value;
};

// Every setting key once, in the order the flags are rendered.
std::span<const FlagRow> table();

// Two keys of one configuration that would put the same flag on the command line.
struct AliasConflict {
  std::string first;
  std::string second;
  std::string flag;
  bool operator==(const AliasConflict&) const = default;
};

std::string to_string(const AliasConflict& e);
base::Error to_error(const AliasConflict& e);

struct Rendered {
  std::vector<std::string> words;
  // Settings no row took, in key order, as key and value text.
  std::vector<std::pair<std::string, std::string>> unmapped;
  bool operator==(const Rendered&) const = default;
};

// The engine flag words of `config` in table order; keys in `skip` render nothing
// and are not reported as unmapped (the caller puts them on the line itself).
Rendered render(const chain::ResolvedConfig& config, std::span<const std::string_view> skip = {});

base::Result<void, AliasConflict> validate_no_alias_conflict(const chain::ResolvedConfig& config);

// The key a user meant when they spelled it like the engine's flag (`max_seq_len`
// for `max_model_len`); nothing when the text is a key already or no flag reads so.
std::optional<std::string> key_for_flag_spelling(std::string_view text);

}  // namespace flags
