#pragma once
// The value of one engine setting as a recipe or a `-o KEY=VALUE` override gives it.
// It keeps the kind it was written as, so that the settings check can compare it with a
// setting's declared bound, and renders back to the text the engine is started with.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "core/yaml.hpp"

namespace scalar {

struct ScalarValue {
  enum class Kind { Bool, Int, Float, Str };

  // The alternatives in reading order: a value is the first kind that accepts it.
  std::variant<bool, std::int64_t, double, std::string> value;

  static ScalarValue Bool(bool v) { return {v}; }
  static ScalarValue Int(std::int64_t v) { return {v}; }
  static ScalarValue Float(double v) { return {v}; }
  static ScalarValue Str(std::string v) { return {std::move(v)}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  const bool* as_bool() const { return std::get_if<bool>(&value); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&value); }
  const double* as_float() const { return std::get_if<double>(&value); }
  const std::string* as_str() const { return std::get_if<std::string>(&value); }

  // One YAML node as a setting value: a boolean, then an integer that fits 64 signed
  // bits, then a float (any other integer too), then a text. Null and collections fail
  // with "data did not match any variant of untagged enum ScalarValue".
  static base::Result<ScalarValue, yaml::Error> deserialize(const yaml::Node& node);

  // Command-line text read as a one-document YAML value; whatever that cannot read as a
  // setting value (bad YAML, null, a list, a map) is the text exactly as typed.
  static ScalarValue from_text(std::string_view text);

  // The text that goes on the engine's command line: "true"/"false", decimal digits, a
  // float with ".0" when whole and below 1e16 else its shortest digits written out in
  // full without an exponent ("NaN", "inf", "-inf" for the special values), text as is.
  std::string render() const;

  bool operator==(const ScalarValue&) const = default;
};

}  // namespace scalar
