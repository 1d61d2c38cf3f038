/*
 * Checks how a Bound judges a setting's value and how a SettingError reads as text. Each row of
 * the first table pairs a bound and an input with either the value check must hand back or the
 * exact error it must refuse with, and one loop runs the rows under the key "k". The second table
 * builds errors directly and compares their wording, once through to_string and once through
 * to_error.
 */
#include "protocol/settings.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using settings::Bound;
using settings::SettingError;
using settings::SettingValue;

// The parameter type decides which kind of value is built: I(8) holds an integer and Real(8.0) a
// double, which the rows rely on to tell the two apart.
SettingValue I(std::int64_t n) { return {n}; }
SettingValue Real(double x) { return {x}; }
SettingValue B(bool b) { return {b}; }
SettingValue S(std::string s) { return {std::move(s)}; }

// The key is fixed to "k" because the loop below passes that key to check and compares the errors
// whole.
SettingError out_of_range(std::string min, std::string max) {
  return {SettingError::OutOfRange{"k", std::move(min), std::move(max)}};
}
SettingError wrong(std::string expected) { return {SettingError::WrongType{"k", std::move(expected)}}; }

// A row fills exactly one of accepted and error. The loop takes the error branch whenever accepted
// is empty and dereferences error there, so a row with both empty would read an empty optional.
struct CheckCase {
  const char* name;
  Bound bound;
  SettingValue in;
  std::optional<SettingValue> accepted;  // the normalised value, or
  std::optional<SettingError> error;     // the refusal
};

TEST(Bound, CheckAcceptsNormalisesOrRefuses) {
  // NaN compares false with both ends, so a test of the form x < min || x > max would let it
  // through; its row requires the out-of-range refusal.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Bound port{Bound::Int{1, 65535}};
  const Bound frac{Bound::Float{0.1, 0.95}};
  const Bound blocks{Bound::Enum{{"8", "16", "32", "64"}}};
  const Bound layers{Bound::IntOrAuto{0, 256}};
  const SettingError not_variant{SettingError::NotAVariant{"k", {"8", "16", "32", "64"}}};
  const std::vector<CheckCase> cases = {
      {"int inside, both ends", port, I(1), I(1), {}},
      {"int top end", port, I(65535), I(65535), {}},
      {"int above", port, I(70000), {}, out_of_range("1", "65535")},
      {"int below", port, I(0), {}, out_of_range("1", "65535")},
      {"int given a whole float", port, Real(8.0), {}, wrong("a whole number")},
      {"int given digits as text", port, S("8000"), {}, wrong("a whole number")},
      {"int given a boolean", port, B(true), {}, wrong("a whole number")},
      {"float takes an int as a float", Bound{Bound::Float{0, 2}}, I(1), Real(1.0), {}},
      {"float inside", frac, Real(0.9), Real(0.9), {}},
      {"float at the ends", frac, Real(0.95), Real(0.95), {}},
      {"float int outside", frac, I(1), {}, out_of_range("0.1", "0.95")},
      {"float not a number", frac, Real(nan), {}, out_of_range("0.1", "0.95")},
      {"float infinite", frac, Real(inf), {}, out_of_range("0.1", "0.95")},
      {"float given text", frac, S("0.5"), {}, wrong("a number")},
      {"float given a boolean", frac, B(false), {}, wrong("a number")},
      {"enum exact text", blocks, S("16"), S("16"), {}},
      {"enum number is not a variant", blocks, I(16), {}, not_variant},
      {"enum float is not a variant", blocks, Real(16.0), {}, not_variant},
      {"enum text differs", blocks, S(" 16"), {}, not_variant},
      {"toggle takes a boolean", Bound{Bound::Toggle{}}, B(false), B(false), {}},
      {"toggle refuses a number", Bound{Bound::Toggle{}}, I(1), {}, wrong("true or false")},
      {"bool_value refuses text", Bound{Bound::BoolValue{}}, S("true"), {}, wrong("true or false")},
      {"int_or_auto int", layers, I(256), I(256), {}},
      {"int_or_auto out of range", layers, I(-1), {}, out_of_range("0", "256")},
      {"int_or_auto auto", layers, S("auto"), S("auto"), {}},
      {"int_or_auto AUTO", layers, S("AUTO"), {}, wrong("`auto` or a whole number")},
      {"int_or_auto float", layers, Real(3.0), {}, wrong("`auto` or a whole number")},
      {"int_or_auto boolean", layers, B(true), {}, wrong("`auto` or a whole number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.bound.check("k", c.in);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << to_string(r.error());
      EXPECT_EQ(*r, *c.accepted);
      // The kind is compared as well as the value: the integer 1 given to Float{0, 2} has to come
      // back as the double 1.0.
      EXPECT_EQ(r->value.index(), c.accepted->value.index());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(SettingError, DisplayTexts) {
  const std::vector<std::pair<SettingError, std::string>> cases = {
      {{SettingError::UnknownKey{"foo"}}, "`foo` is not a setting this agent understands"},
      {{SettingError::Denied{"host", "no"}}, "`host` cannot be set remotely: no"},
      {{SettingError::OutOfRange{"port", "1", "65535"}}, "`port` must be between 1 and 65535"},
      {{SettingError::NotAVariant{"block_size", {"8", "16", "32", "64"}}}, "`block_size` must be one of: 8, 16, 32, 64"},
      {{SettingError::WrongType{"port", "a whole number"}}, "`port` expected a whole number"},
  };
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(to_string(e), text);
    EXPECT_EQ(to_error(e).message(), text);
  }
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((SettingError{SettingError::Denied{"host", "no"}}.key()), "host");
}

}  // namespace
