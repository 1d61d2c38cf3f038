#pragma once
// The one table of settings that a recipe, a local override or a remote client may
// set, and the two checks made against it: a local override one key at a time, and a
// client's whole choice, where unknown and locally-only keys are refused.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/scalar.hpp"
#include "protocol/settings.hpp"

namespace settings {

enum class RuleKind { int_range, float_range, enumeration, toggle, bool_value, int_or_auto, denied };

// A row's rule in a form that can live in a compile-time table: one of the bound kinds
// with its parameters, or a refusal to remote clients with its reason.
struct SettingRule {
  RuleKind kind = RuleKind::denied;
  std::int64_t int_min = 0;
  std::int64_t int_max = 0;
  double float_min = 0;
  double float_max = 0;
  std::span<const std::string_view> variants;
  std::string_view reason;

  // The bound a client is shown; nothing for a denied row.
  std::optional<Bound> bound() const;
};

struct SettingDef {
  std::string_view key;
  SettingRule rule;
  std::string_view label;
  std::string_view help;
  std::optional<std::string_view> unit;
  bool advanced = false;
  Group group = Group::server;

  bool denied() const { return rule.kind == RuleKind::denied; }
  // The description offered to clients; nothing for a denied row.
  std::optional<SettingSpec> to_spec() const;
};

// Every row, offered settings first, then the locally-only ones.
std::span<const SettingDef> table();

// The row whose key is exactly `key` (case, blanks, `-` and `_` all count), or null.
const SettingDef* lookup(std::string_view key);

// The settings offered to clients, in table order; a fresh list on each call.
std::vector<SettingSpec> schema();

// Whether a value counts as "on" for a switch: a true boolean, a non-zero number
// (not-a-number included) or any non-empty text, whatever it says.
bool truthy(const scalar::ScalarValue& v);

SettingValue to_setting_value(const scalar::ScalarValue& v);
scalar::ScalarValue to_scalar(const SettingValue& v);

// A local override: unknown and locally-only keys pass; a known key's value is first
// coerced to the setting's kind (any value is a valid switch; an enum takes the
// rendered text), then checked against its bound.
base::Result<void, SettingError> check_override(std::string_view key, const scalar::ScalarValue& value);

using SettingMap = std::map<std::string, SettingValue>;

// A client's choice: every key is checked, every refusal reported in key order, and
// nothing is accepted unless all are.
base::Result<SettingMap, std::vector<SettingError>> validate(const SettingMap& values);

}  // namespace settings
