/*
 * Pins down how a scalar value gets its type from YAML or from typed text, and how it is turned
 * back into text. YAML input is loaded to a node and then deserialized, which can fail, whereas
 * typed text always yields a value in the cases here because the text itself is the fallback.
 * Rendering is checked on values built directly and on values read from YAML.
 */
#include "core/scalar.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using scalar::ScalarValue;

// A failed conversion returns a marker string, so the caller's comparison fails as well and shows
// the input that caused it.
ScalarValue from_yaml(std::string_view text) {
  auto node = yaml::load(text);
  EXPECT_TRUE(node.ok());
  auto v = ScalarValue::deserialize(*node);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : ScalarValue::Str("<failed>");
}

// Quotes settle the type before any content is looked at, so `"8888"` stays a string. The largest
// 64-bit signed integer, 9223372036854775807, is still an Int; one more no longer fits and becomes
// a Float. `yes` is not taken for a boolean.
TEST(ScalarValue, ReadsYamlInVariantOrder) {
  struct Case {
    const char* yaml;
    ScalarValue want;
  };
  const Case cases[] = {
      {"8888", ScalarValue::Int(8888)},
      {"34333", ScalarValue::Int(34333)},
      {"0.90", ScalarValue::Float(0.9)},
      {"true", ScalarValue::Bool(true)},
      {"True", ScalarValue::Bool(true)},
      {"FALSE", ScalarValue::Bool(false)},
      {"yes", ScalarValue::Str("yes")},
      {"0.0.0.0", ScalarValue::Str("0.0.0.0")},
      {"f16-pool", ScalarValue::Str("f16-pool")},
      {"qwen3_coder", ScalarValue::Str("qwen3_coder")},
      {"\"8888\"", ScalarValue::Str("8888")},
      {"'true'", ScalarValue::Str("true")},
      {"9223372036854775807", ScalarValue::Int(9223372036854775807)},
      {"9223372036854775808", ScalarValue::Float(9223372036854775808.0)},
      {"!!float 3", ScalarValue::Float(3.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(from_yaml(c.yaml), c.want) << c.yaml;
}

// An empty document loads without error but holds no value, so it is refused at the same step and
// with the same message as an explicit null.
TEST(ScalarValue, RefusesNullAndCollections) {
  for (const char* text : {"~", "null", "", "[1, 2]", "{a: 1}"}) {
    auto node = yaml::load(text);
    ASSERT_TRUE(node.ok()) << text;
    auto v = ScalarValue::deserialize(*node);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message, "data did not match any variant of untagged enum ScalarValue");
  }
}

// Text that reads as one scalar takes that reading, so ` padded ` loses its spaces and `"8"` its
// quotes. Nulls, collections, several documents and malformed YAML return the input untouched.
TEST(ScalarValue, FromTextFallsBackToTheTypedText) {
  struct Case {
    const char* text;
    ScalarValue want;
  };
  const Case cases[] = {
      {"8192", ScalarValue::Int(8192)},
      {"34333", ScalarValue::Int(34333)},
      {"false", ScalarValue::Bool(false)},
      {"0.85", ScalarValue::Float(0.85)},
      {"[1,2]", ScalarValue::Str("[1,2]")},
      {"", ScalarValue::Str("")},
      {"~", ScalarValue::Str("~")},
      {"null", ScalarValue::Str("null")},
      {"\"8\"", ScalarValue::Str("8")},
      {" padded ", ScalarValue::Str("padded")},
      {"a: b", ScalarValue::Str("a: b")},
      {"x\n---\ny", ScalarValue::Str("x\n---\ny")},
      {"[unclosed", ScalarValue::Str("[unclosed")},
      {"key=value=more", ScalarValue::Str("key=value=more")},
  };
  for (const auto& c : cases) EXPECT_EQ(ScalarValue::from_text(c.text), c.want) << c.text;
}

// Floats never use an exponent. Small whole ones keep `.0` to stay distinct from Ints, but 1e16
// has none. Only the digits needed to identify the double are kept and zeros fill the rest, hence
// 9223372036854776000 for 2 to the power 63.
TEST(ScalarValue, Renders) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ScalarValue v;
    const char* want;
  };
  const Case cases[] = {
      {ScalarValue::Bool(true), "true"},
      {ScalarValue::Bool(false), "false"},
      {ScalarValue::Int(-5), "-5"},
      {ScalarValue::Int(34333), "34333"},
      {ScalarValue::Float(-5.0), "-5.0"},
      {ScalarValue::Float(2.0), "2.0"},
      {ScalarValue::Float(0.0), "0.0"},
      {ScalarValue::Float(-0.0), "-0.0"},
      {ScalarValue::Float(2.5), "2.5"},
      {ScalarValue::Float(0.9), "0.9"},
      {ScalarValue::Float(0.85), "0.85"},
      {ScalarValue::Float(1e16), "10000000000000000"},
      {ScalarValue::Float(1e-7), "0.0000001"},
      {ScalarValue::Float(123456.789), "123456.789"},
      {ScalarValue::Float(9223372036854775808.0), "9223372036854776000"},
      {ScalarValue::Float(std::nan("")), "NaN"},
      {ScalarValue::Float(inf), "inf"},
      {ScalarValue::Float(-inf), "-inf"},
      {ScalarValue::Str("f16-pool"), "f16-pool"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.render(), c.want);
  // The spelling in the source is not remembered: 0.90 loses its final zero and `True` becomes
  // lowercase.
  EXPECT_EQ(from_yaml("0.90").render(), "0.9");
  EXPECT_EQ(from_yaml("1.0").render(), "1.0");
  EXPECT_EQ(from_yaml("True").render(), "true");
}

}  // namespace
