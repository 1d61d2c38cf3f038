/*
 * Converts setting values between YAML, typed form and engine text. `from_text` parses its input
 * and hands the node to `deserialize`, falling back to the raw string when either refuses;
 * `render` turns the stored kind back into text without adding quotes.
 */
#include "core/scalar.hpp"

#include <cmath>

#include "base/floats.hpp"
#include "base/overload.hpp"
#include "core/yaml/schema.hpp"

namespace scalar {

namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum ScalarValue";

}  // namespace

base::Result<ScalarValue, yaml::Error> ScalarValue::deserialize(const yaml::Node& node) {
  auto refuse = [&] { return base::fail(yaml::Error{std::string(kNoVariant), "", node.mark}); };
  if (!node.is_scalar()) return refuse();
  auto v = yaml::schema::resolve(node);
  return std::visit(base::Overload{
                        [&](yaml::schema::Null) -> base::Result<ScalarValue, yaml::Error> { return refuse(); },
                        [](bool b) -> base::Result<ScalarValue, yaml::Error> { return Bool(b); },
                        [](std::int64_t i) -> base::Result<ScalarValue, yaml::Error> { return Int(i); },
                        [](std::uint64_t u) -> base::Result<ScalarValue, yaml::Error> {
                          // A double holds 53 significant bits, so large integers may be rounded:
                          // 18446744073709551615 becomes 18446744073709551616.
                          return Float(static_cast<double>(u));
                        },
                        [](double d) -> base::Result<ScalarValue, yaml::Error> { return Float(d); },
                        [](std::string_view s) -> base::Result<ScalarValue, yaml::Error> { return Str(std::string(s)); },
                    },
                    v);
}

// `true` gives a boolean, while `[1, 2]` parses as YAML but is refused by `deserialize`, so it
// stays the string `[1, 2]`.
ScalarValue ScalarValue::from_text(std::string_view text) {
  auto node = yaml::load(text);
  if (node) {
    auto v = deserialize(*node);
    if (v) return std::move(*v);
  }
  return Str(std::string(text));
}

std::string ScalarValue::render() const {
  return std::visit(base::Overload{
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](double d) {
                          if (std::isnan(d)) return std::string("NaN");
                          if (std::isinf(d)) return std::string(d < 0 ? "-inf" : "inf");
                          // A whole number keeps one decimal so that the engine still sees a float.
                          if (std::fabs(d) < 1e16 && d == std::trunc(d)) return base::floats::fixed(d, 1);
                          // Reached by fractions such as 0.25 and by magnitudes from 1e16 up; 3.0
                          // has already returned as `3.0`.
                          return base::floats::display(d);
                        },
                        [](const std::string& s) { return s; },
                    },
                    value);
}

}  // namespace scalar
