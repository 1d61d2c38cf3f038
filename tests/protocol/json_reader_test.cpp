/*
 * Exercises the JSON parser on its own, from raw text or bytes to a Value tree. The first half
 * fixes the wording and position of syntax errors and the nesting limit. The second half checks
 * what a successful parse preserves: member order, duplicate keys, the kind and exact value of
 * numbers, and decoded strings. Lines count from 1, and columns restart at 0 after a newline.
 */
#include "protocol/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using json::Kind;
using json::Value;

// Turns success into the text "ok", so an input that wrongly parses shows up as a plain string
// mismatch.
std::string err(std::string_view text) {
  auto r = json::parse(text);
  return r ? std::string("ok") : json::to_string(r.error());
}

TEST(JsonReader, SyntaxErrorsCarryTheirTextAndPosition) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1, }", "expected value at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x80" "b\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.input), c.error) << c.input;
}

TEST(JsonReader, NestingStopsAtLevel128) {
  // 127 levels are the most that parse; the opening bracket of level 128 is itself the error,
  // hence column 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(err(deep), "recursion limit exceeded at line 1 column 128");
  // Objects count towards the same limit. A level takes 5 characters, so the brace of level 128 is
  // at 127 * 5 + 1 = 636. The text is left unclosed, as the limit is met before the end of input.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(err(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, KeepsMemberOrderDuplicatesAndNumberKinds) {
  // The numbers sit on the edges between kinds: 18446744073709551615 is the largest unsigned
  // 64-bit value, and one more becomes Wide. -0 is a Float because an integer would lose its sign,
  // and 1e2 is a Float because of its exponent.
  auto r = json::parse(R"( {"b": 1, "a": -2, "b": 2.5, "c": 18446744073709551615,
      "d": 18446744073709551616, "e": -0, "f": -9223372036854775808, "g": 1e2 } )");
  ASSERT_TRUE(r.ok()) << json::to_string(r.error());
  const auto& o = r->as_object();
  ASSERT_EQ(o.size(), 8u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(o[0].value.kind(), Kind::Unsigned);
  EXPECT_EQ(o[1].value.kind(), Kind::Signed);
  EXPECT_EQ(o[1].value.as_signed(), -2);
  EXPECT_EQ(o[2].value.kind(), Kind::Float);
  EXPECT_EQ(o[3].value.as_unsigned(), UINT64_MAX);
  EXPECT_EQ(o[4].value.kind(), Kind::Wide);
  EXPECT_DOUBLE_EQ(o[4].value.as_double(), 18446744073709551616.0);
  EXPECT_EQ(o[5].value.kind(), Kind::Float);
  EXPECT_TRUE(std::signbit(o[5].value.as_double()));
  EXPECT_EQ(o[6].value.as_signed(), INT64_MIN);
  EXPECT_EQ(o[7].value.kind(), Kind::Float);
  // With a repeated key, find returns the first member, 1, and not the later 2.5.
  EXPECT_EQ(r->find("b")->as_unsigned(), 1u);
}

TEST(JsonReader, DecodesEscapesAndNumbersExactly) {
  // The surrogate pair d83d, de00 combines into U+1F600, four bytes in UTF-8. Numbers too small
  // for a double become zero and keep their sign, unlike 1e400, which is an error. The comparisons
  // are exact, so a result off by one bit would fail.
  auto r = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", 0.1, 1e-400, -1e-400, 2.2250738585072014e-308])");
  ASSERT_TRUE(r.ok()) << json::to_string(r.error());
  const auto& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].as_double(), 0.1);
  EXPECT_EQ(a[3].as_double(), 0.0);
  EXPECT_TRUE(std::signbit(a[4].as_double()));
  EXPECT_EQ(a[5].as_double(), 2.2250738585072014e-308);
}

TEST(JsonReader, BytesAreCheckedAsUtf8) {
  std::string good = "{\"name\":\"caf\xc3\xa9\"}";
  auto r = json::parse_bytes(std::as_bytes(std::span(good.data(), good.size())));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->find("name")->as_string(), "caf\xc3\xa9");
  // 0xe9 opens a three-byte UTF-8 sequence, but a quote follows it. The error is placed at that
  // closing quote, column 14.
  std::string bad = "{\"name\":\"caf\xe9\"}";
  auto b = json::parse_bytes(std::as_bytes(std::span(bad.data(), bad.size())));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(json::to_string(b.error()), "invalid unicode code point at line 1 column 14");
}

}  // namespace
