#pragma once
// What a client is told about the settings it may choose, the values it sends, and
// why a value was refused. Plain records: the JSON forms live with the codec.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace settings {

// A setting value as a client sends it; the alternatives and their order are those
// of the recipe's own value type (boolean, integer, float, text), kept apart because
// this one travels on the wire and the other is read from recipes.
struct SettingValue {
  std::variant<bool, std::int64_t, double, std::string> value;

  bool operator==(const SettingValue&) const = default;
};

// Why one setting was refused. Every variant names the key first.
struct SettingError {
  struct UnknownKey {
    std::string key;
    bool operator==(const UnknownKey&) const = default;
  };
  struct Denied {
    std::string key;
    std::string reason;
    bool operator==(const Denied&) const = default;
  };
  // The limits are already formatted, so an integer and a float bound read alike.
  struct OutOfRange {
    std::string key;
    std::string min;
    std::string max;
    bool operator==(const OutOfRange&) const = default;
  };
  struct NotAVariant {
    std::string key;
    std::vector<std::string> allowed;
    bool operator==(const NotAVariant&) const = default;
  };
  struct WrongType {
    std::string key;
    std::string expected;
    bool operator==(const WrongType&) const = default;
  };

  std::variant<UnknownKey, Denied, OutOfRange, NotAVariant, WrongType> detail;

  const std::string& key() const;
  bool operator==(const SettingError&) const = default;
};

std::string to_string(const SettingError& e);
base::Error to_error(const SettingError& e);

// The display group of a setting, in presentation order.
enum class Group { server, performance, memory_kv, speculative, tools_chat, topology };

std::string_view to_string(Group g);

// The values a setting accepts.
struct Bound {
  struct Int {
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool operator==(const Int&) const = default;
  };
  struct Float {
    double min = 0;
    double max = 0;
    bool operator==(const Float&) const = default;
  };
  struct Enum {
    std::vector<std::string> variants;
    bool operator==(const Enum&) const = default;
  };
  // A switch that is present or absent on the engine's command line.
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  // An option followed by "true" or "false" on the engine's command line.
  struct BoolValue {
    bool operator==(const BoolValue&) const = default;
  };
  struct IntOrAuto {
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool operator==(const IntOrAuto&) const = default;
  };

  std::variant<Int, Float, Enum, Toggle, BoolValue, IntOrAuto> kind;

  // The accepted value, normalised (an integer under a float bound becomes a float),
  // or why it was refused; `key` only names the setting in the error.
  base::Result<SettingValue, SettingError> check(std::string_view key, const SettingValue& value) const;

  bool operator==(const Bound&) const = default;
};

// The description of one setting a client may set.
struct SettingSpec {
  std::string key;
  Bound bound;
  std::string label;
  std::string help;
  std::optional<std::string> unit;
  Group group = Group::server;
  bool advanced = false;
  bool locked = false;

  bool operator==(const SettingSpec&) const = default;
};

}  // namespace settings
