/*
 * Checks the JSON forms of setting values, setting errors and setting schemas against exact texts.
 * Values and errors are tested both ways: json::to_json writes them, and json::from_value reads
 * them from a text that json::parse has already turned into a value, so the error messages
 * compared here have no line and column. Schemas and bounds are tested for writing alone. Refused
 * input goes through value_err, which folds a result into one string. The tests share no state, so
 * their order does not matter.
 */
#include "protocol/json/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "protocol/json/codec.hpp"
#include "json_support.hpp"

namespace {

using settings::Bound;
using settings::SettingError;
using settings::SettingSpec;
using settings::SettingValue;
using Settings = std::map<std::string, SettingValue>;

using jsontest::value_err;

// A setting value has no tag in JSON, so its written form decides the type. A whole number that
// fits becomes an int64, a number with a fraction or an exponent becomes a double, and quoted text
// stays text even when it spells a number or a boolean.
TEST(SettingsJson, ValuesTakeTheFirstVariantThatFits) {
  struct Case {
    std::string text;
    SettingValue want;
  };
  // `8192.0` and `1e3` are whole in value but still read as doubles. The last two rows sit at the
  // integer limits: -9223372036854775808 is the int64 minimum and stays an integer, while
  // 9223372036854775808 is one above the maximum and falls through to the double.
  const std::vector<Case> cases = {
      {"8192", {std::int64_t{8192}}},
      {"8192.0", {8192.0}},
      {"1e3", {1000.0}},
      {"\"8192\"", {std::string("8192")}},
      {"\"true\"", {std::string("true")}},
      {"true", {true}},
      {"-9223372036854775808", {std::numeric_limits<std::int64_t>::min()}},
      {"9223372036854775808", {9223372036854775808.0}},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced at once, so a text in this table has to be valid JSON.
    auto r = json::from_value<SettingValue>(*json::parse(c.text));
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // JSON kinds that fit no alternative. The message names the type and not the offending value.
  for (std::string bad : {"null", "[]", "{}"})
    EXPECT_EQ(value_err<SettingValue>(bad), "data did not match any variant of untagged enum SettingValue") << bad;
}

TEST(SettingsJson, ValuesAndMapsWrite) {
  // The entries are given out of order and come out sorted, since Settings is a std::map. NaN has
  // no JSON number, so `f` is written as null.
  Settings m{{"b", {2.0}}, {"a", {std::string("x\"y")}}, {"c", {std::int64_t{-3}}}, {"d", {false}},
             {"e", {1e16}}, {"f", {std::nan("")}}};
  EXPECT_EQ(json::to_json(m), R"({"a":"x\"y","b":2.0,"c":-3,"d":false,"e":1e+16,"f":null})");
  // A float survives as a float; the null written for NaN refuses the whole map.
  auto back = json::from_value<Settings>(*json::parse(R"({"b":2.0,"a":1,"a":"second"})"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at("b"), SettingValue{2.0});
  // `a` occurs twice in the text. The later one wins, even though it turns an integer into a
  // string.
  EXPECT_EQ(back->at("a"), SettingValue{std::string("second")});
  EXPECT_EQ(value_err<Settings>(json::to_json(m)), "data did not match any variant of untagged enum SettingValue");
  EXPECT_EQ(value_err<Settings>("[]"), "invalid type: sequence, expected a map");
}

TEST(SettingsJson, ErrorsWriteTheCodeFirst) {
  // The members of the variant follow `code` in the same object, without an object of their own.
  // The limits are strings and so come out quoted.
  SettingError e{SettingError::OutOfRange{"tensor_parallel_size", "1", "8"}};
  EXPECT_EQ(json::to_json(e), R"({"code":"out_of_range","key":"tensor_parallel_size","min":"1","max":"8"})");
  EXPECT_EQ(json::to_json(std::vector<SettingError>{{SettingError::NotAVariant{"k", {}}}}),
            R"([{"code":"not_a_variant","key":"k","allowed":[]}])");
  EXPECT_EQ(json::debug_string(e), R"(OutOfRange { key: "tensor_parallel_size", min: "1", max: "8" })");
}

TEST(SettingsJson, ErrorsRead) {
  // `code` need not come first, and the unknown member `x` is skipped together with its array.
  auto r = json::from_value<SettingError>(*json::parse(R"({"key":"k","code":"unknown_key","x":[1]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (SettingError{SettingError::UnknownKey{"k"}}));
  // A number is taken as the index of the variant. Counting from 0 through unknown_key, denied and
  // out_of_range, 2 gives OutOfRange.
  auto two = json::from_value<SettingError>(*json::parse(R"({"code":2,"key":"k","min":"1","max":"2"})"));
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(std::holds_alternative<SettingError::OutOfRange>(two->detail));
  // In the array form the code is the first element and the fields follow in declared order.
  auto arr = json::from_value<SettingError>(*json::parse(R"(["not_a_variant","k",["a","b"]])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(std::get<SettingError::NotAVariant>(arr->detail).allowed, (std::vector<std::string>{"a", "b"}));

  struct Case {
    std::string text;
    std::string error;
  };
  // Some rows have more than one fault and fix which is reported: `{"code":"denied"}` lacks both
  // `key` and `reason` and names `key`, and a repeated `code` comes ahead of the missing fields.
  // Lengths in the array form leave out the code, so `["not_a_variant","k"]` has length 1 where 2
  // are expected.
  const std::vector<Case> cases = {
      {R"({"code":"out_of_range","key":"k","min":1,"max":"2"})", "invalid type: integer `1`, expected a string"},
      {R"({"code":"Unknown_key","key":"k"})",
       "unknown variant `Unknown_key`, expected one of `unknown_key`, `denied`, `out_of_range`, `not_a_variant`, "
       "`wrong_type`"},
      {R"({"code":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"code":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"code":"denied"})", "missing field `key`"},
      {R"({"code":"denied","key":"k"})", "missing field `reason`"},
      {R"({"code":"denied","code":"denied"})", "duplicate field `code`"},
      {R"({"key":"k"})", "missing field `code`"},
      {"[]", "missing field `code`"},
      {"3", "invalid type: integer `3`, expected internally tagged enum SettingError"},
      {R"(["not_a_variant","k"])", "invalid length 1, expected struct variant SettingError::NotAVariant with 2 elements"},
      {R"(["unknown_key"])", "invalid length 0, expected struct variant SettingError::UnknownKey with 1 element"},
      {R"(["unknown_key","k","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"code":"not_a_variant","key":"k","allowed":["a",1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_err<SettingError>(c.text), c.error) << c.text;
}

TEST(SettingsJson, SchemaWritesEveryMember) {
  // The initialisers are positional. The last two booleans are `advanced` and `locked`, so the
  // first spec is locked and not advanced. An absent unit is written as null and an empty help as
  // "", and neither is dropped. The float bound is given as 0 and 1 but must print as 0.0 and 1.0,
  // while the integer bound prints 1 and 131072.
  std::vector<SettingSpec> schema{
      {"max_model_len", Bound{Bound::IntOrAuto{1, 131072}}, "Context", "Tokens per request.", std::nullopt,
       settings::Group::memory_kv, false, true},
      {"gpu_memory_utilization", Bound{Bound::Float{0, 1}}, "Memory", "Fraction.", std::string("frac"),
       settings::Group::performance, true, false},
      {"enforce_eager", Bound{Bound::Toggle{}}, "Eager", "", std::nullopt, settings::Group::server, false, false},
      {"kv_cache_dtype", Bound{Bound::Enum{{"auto", "fp8"}}}, "KV", "h", std::nullopt, settings::Group::tools_chat,
       false, false},
  };
  EXPECT_EQ(json::to_json(schema),
            R"([{"key":"max_model_len","bound":{"kind":"int_or_auto","min":1,"max":131072},"label":"Context",)"
            R"("help":"Tokens per request.","unit":null,"group":"memory_kv","advanced":false,"locked":true},)"
            R"({"key":"gpu_memory_utilization","bound":{"kind":"float","min":0.0,"max":1.0},"label":"Memory",)"
            R"("help":"Fraction.","unit":"frac","group":"performance","advanced":true,"locked":false},)"
            R"({"key":"enforce_eager","bound":{"kind":"toggle"},"label":"Eager","help":"","unit":null,)"
            R"("group":"server","advanced":false,"locked":false},)"
            R"({"key":"kv_cache_dtype","bound":{"kind":"enum","variants":["auto","fp8"]},"label":"KV","help":"h",)"
            R"("unit":null,"group":"tools_chat","advanced":false,"locked":false}])");
  EXPECT_EQ(json::to_json(std::vector<SettingSpec>{}), "[]");
  // Two kinds of bound that the schema above does not contain. BoolValue has no members, so its
  // object holds `kind` alone.
  EXPECT_EQ(json::to_json(Bound{Bound::BoolValue{}}), R"({"kind":"bool_value"})");
  EXPECT_EQ(json::to_json(Bound{Bound::Int{0, 1}}), R"({"kind":"int","min":0,"max":1})");
}

}  // namespace
