#include "protocol/json/codec.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/json/bench.hpp"
#include "protocol/json/reader.hpp"
#include "json_support.hpp"

namespace jt {

struct Inner {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  friend bool operator==(const Inner&, const Inner&) = default;
};
inline auto describe(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::field("a", &Inner::a), json::field("b", &Inner::b));
}

enum class Color { Red, DarkBlue };
inline auto describe(json::Tag<Color>) {
  return json::names("Color", json::name(Color::Red, "red", "Red"),
                     json::name(Color::DarkBlue, "dark_blue", "DarkBlue"));
}

struct Scalar {
  std::variant<bool, std::int64_t, double, std::string> v;
  friend bool operator==(const Scalar&, const Scalar&) = default;
};
inline auto describe(json::Tag<Scalar>) {
  return json::untagged("Scalar", &Scalar::v, json::newtype<bool>("Bool"), json::newtype<std::int64_t>("Int"),
                        json::newtype<double>("Float"), json::newtype<std::string>("Str"));
}

struct Req {
  struct Stop {
    id::RecipeId recipe;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  std::variant<Stop, Status> v;
  friend bool operator==(const Req&, const Req&) = default;
};
inline auto describe(json::Tag<Req>) {
  return json::tagged("Req", "type", &Req::v,
                      json::variant<Req::Stop>("stop", "Stop", json::field("recipe", &Req::Stop::recipe)),
                      json::variant<Req::Status>("status", "Status"));
}

struct Msg {
  struct Hello {
    std::uint32_t version = 0;
    std::string token;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pair {
    Inner inner;
    Color color = Color::Red;
    std::optional<fleet::NodeId> on;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct Control {
    Req req;
    std::uint64_t seq = 0;
    friend bool operator==(const Control&, const Control&) = default;
  };
  std::variant<Hello, Ping, Pair, Control> v;
  friend bool operator==(const Msg&, const Msg&) = default;
};
inline auto describe(json::Tag<Msg>) {
  return json::tagged(
      "Msg", "type", &Msg::v,
      json::variant<Msg::Hello>("hello", "Hello", json::field("version", &Msg::Hello::version),
                                json::field("token", &Msg::Hello::token)),
      json::variant<Msg::Ping>("ping", "Ping"),
      json::variant<Msg::Pair>("pair", "Pair", json::field("inner", &Msg::Pair::inner),
                               json::field("color", &Msg::Pair::color), json::field("on", &Msg::Pair::on)),
      json::variant<Msg::Control>("control", "Control", json::field("req", &Msg::Control::req),
                                  json::field("seq", &Msg::Control::seq, json::defaulted)));
}

// Not default-constructible (a RecipeId has no empty value): built from its fields in order.
struct Outer {
  std::string name;
  std::vector<Inner> items;
  bool flag = true;
  std::map<std::string, Scalar> settings;
  std::optional<double> f;
  id::RecipeId recipe;
  std::int8_t small = 0;
  friend bool operator==(const Outer&, const Outer&) = default;
};
inline auto describe(json::Tag<Outer>) {
  return json::record<Outer>("Outer", json::field("name", &Outer::name), json::field("items", &Outer::items),
                             json::field("flag", &Outer::flag, json::default_to(true)),
                             json::field("settings", &Outer::settings, json::defaulted),
                             json::field("f", &Outer::f), json::field("recipe", &Outer::recipe),
                             json::field("small", &Outer::small, json::defaulted));
}

}  // namespace jt

namespace {

using jt::Color;
using jt::Inner;
using jt::Msg;
using jt::Outer;
using jt::Scalar;

using jsontest::read_err;
using jsontest::value_err;

id::RecipeId rid(std::string_view s) { return *id::RecipeId::parse(s); }

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(JsonCodec, ReadsRecordsFromObjectsAndArrays) {
  auto r = json::from_text<Outer>(
      R"({"items":[{"a":1},[2,"x"],{"b":null,"a":3,"zz":[1,{"q":[]}]}],"name":"n","f":4,"recipe":"llama-3"})");
  ASSERT_TRUE(r.ok()) << json::to_string(r.error());
  // Outer has no default constructor: its defaulted members take their type's value, or
  // the one declared.
  Outer want{"n", {{1, std::nullopt}, {2, "x"}, {3, std::nullopt}}, true, {}, 4.0, rid("llama-3"), 0};
  EXPECT_EQ(*r, want);

  auto a = json::from_text<Outer>(R"(["n", [], false, {"k": 1, "j": "s", "k": 2.5}, null, "r"])");
  ASSERT_TRUE(a.ok()) << json::to_string(a.error());
  EXPECT_FALSE(a->flag);
  EXPECT_EQ(a->settings.size(), 2u);
  EXPECT_EQ(a->settings.at("k"), Scalar{2.5});  // the later of two keys wins
  EXPECT_EQ(a->settings.at("j"), Scalar{std::string("s")});

  // A member name written with an escape matches the decoded name.
  auto esc = json::from_text<Inner>(R"({"\u0061": 7})");
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ(esc->a, 7u);
}

TEST(JsonCodec, RecordErrorsFromText) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1, "a" : 2})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":4.0})", "invalid type: floating point `4.0`, expected u32 at line 1 column 8"},
      {R"({"a":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"a":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"a":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 25"},
      {R"({"a":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"a":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 8"},
      {R"({"a":null})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"a":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"a":1,"b":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"a":1,"b":{}})", "invalid type: map, expected a string at line 1 column 11"},
      {R"("x")", "invalid type: string \"x\", expected struct Inner at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Inner at line 1 column 1"},
      {R"([])", "invalid length 0, expected struct Inner with 2 elements at line 1 column 2"},
      {R"([1])", "invalid length 1, expected struct Inner with 2 elements at line 1 column 3"},
      {R"([1,null,3])", "trailing characters at line 1 column 9"},
      {R"([1,null,])", "trailing comma at line 1 column 9"},
      {R"({"a":1,"zz":[1,}})", "expected value at line 1 column 16"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err<Inner>(c.input), c.error) << c.input;

  // Errors inside a nested record stand where that record stopped; an identifier's own
  // text is the whole message.
  EXPECT_EQ(read_err<Outer>(R"({"name":"n","items":[{"b":"x"}],"recipe":"r","f":null})"),
            "missing field `a` at line 1 column 30");
  EXPECT_EQ(read_err<Outer>(R"({"name":"n","items":[],"recipe":"Rx","f":null})"),
            "recipe id contains a character that is not [a-z0-9.-]: 'R' at line 1 column 36");
  EXPECT_EQ(read_err<Outer>(R"({"items":[],"recipe":"r"} )"), "missing field `name` at line 1 column 25");
  EXPECT_EQ(read_err<Outer>(R"({"name":"n","items":[],"recipe":"r","f":null,"small":200})"),
            "invalid value: integer `200`, expected i8 at line 1 column 56");
  EXPECT_EQ(read_err<Outer>(R"({"name":"n","items":[],"recipe":"r","f":null,"settings":{"k":[1]}})"),
            "data did not match any variant of untagged enum Scalar at line 1 column 65");
}

TEST(JsonCodec, RecordErrorsFromAParsedValue) {
  EXPECT_EQ(value_err<Inner>(R"([1,null,3])"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(value_err<Inner>(R"([1])"), "invalid length 1, expected struct Inner with 2 elements");
  EXPECT_EQ(value_err<Inner>(R"({"a":1,"a":2})"), "duplicate field `a`");
  EXPECT_EQ(value_err<Inner>(R"({"b":null})"), "missing field `a`");
  EXPECT_EQ(value_err<Inner>(R"({"a":4.0})"), "invalid type: floating point `4.0`, expected u32");
  EXPECT_EQ(value_err<Inner>(R"(true)"), "invalid type: boolean `true`, expected struct Inner");
  EXPECT_EQ(value_err<Inner>(R"({"a":1})"), "ok");
}

TEST(JsonCodec, TaggedMessages) {
  auto hello = json::from_text<Msg>(R"({"token":"t","type":"hello","extra":[1],"version":3})");
  ASSERT_TRUE(hello.ok()) << json::to_string(hello.error());
  EXPECT_EQ(*hello, (Msg{Msg::Hello{3, "t"}}));
  auto ping = json::from_text<Msg>(R"({"type":"ping","anything":{"x":1}})");
  ASSERT_TRUE(ping.ok());
  EXPECT_TRUE(std::holds_alternative<Msg::Ping>(ping->v));
  auto arr = json::from_text<Msg>(R"(["hello", 1, "t"])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, (Msg{Msg::Hello{1, "t"}}));
  auto control = json::from_text<Msg>(R"({"type":"control","req":{"recipe":"a-b","type":0}})");
  ASSERT_TRUE(control.ok()) << json::to_string(control.error());
  EXPECT_EQ(*control, (Msg{Msg::Control{jt::Req{jt::Req::Stop{rid("a-b")}}, 0}}));

  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"PING"})", "unknown variant `PING`, expected one of `hello`, `ping`, `pair`, `control` at line 1 column 14"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum Msg at line 1 column 7"},
      {R"({"type":"hello","version":1,"token":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"hello","version":1})", "missing field `token`"},
      {R"({"type":"hello","version":1,"token":"a","version":2})", "duplicate field `version`"},
      {R"(["hello",1,"t","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["hello",1])", "invalid length 1, expected struct variant Msg::Hello with 2 elements"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"control","req":{}})", "missing field `type`"},
      {R"({"type":"control","req":{"type":2}})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"control","req":{"type":-1}})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"control","req":{"type":"stop","recipe":"Up"}})",
       "recipe id contains a character that is not [a-z0-9.-]: 'U'"},
      {R"({"type":"control","req":["stop","a","b"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"control","req":["status"]})", "ok"},
      {R"({"type":"control"})", "missing field `req`"},
      {R"({"type":"pair","inner":{"a":1},"color":"blue","on":null})",
       "unknown variant `blue`, expected `red` or `dark_blue`"},
      {R"({"type":"pair","inner":{"a":1},"color":"red","on":"12"})",
       "a node id is 64 hex characters, got 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err<Msg>(c.input), c.error) << c.input;
}

TEST(JsonCodec, PlainNameEnumerations) {
  EXPECT_EQ(json::from_text<Color>(R"("dark_blue")").value(), Color::DarkBlue);
  EXPECT_EQ(json::from_text<Color>(R"({"red":null})").value(), Color::Red);
  EXPECT_EQ(read_err<Color>(R"("Red")"), "unknown variant `Red`, expected `red` or `dark_blue` at line 1 column 5");
  EXPECT_EQ(read_err<Color>("5"), "expected value at line 1 column 1");
  EXPECT_EQ(read_err<Color>("null"), "expected value at line 1 column 1");
  EXPECT_EQ(read_err<Color>("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(read_err<Color>(R"({"red":1})"), "invalid type: integer `1`, expected unit at line 1 column 8");
  EXPECT_EQ(read_err<Color>(R"({"red":{}})"), "invalid type: map, expected unit at line 1 column 7");
  EXPECT_EQ(read_err<Color>(R"({"red":null,"x":1})"), "expected value at line 1 column 11");

  auto from_value = [](std::string_view text) { return value_err<Color>(text); };
  EXPECT_EQ(from_value(R"({"red":{}})"), "ok");
  EXPECT_EQ(from_value(R"({"red":null})"), "ok");
  EXPECT_EQ(from_value("5"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(from_value("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value(R"({"red":null,"x":1})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value(R"({"red":1})"), "invalid type: integer `1`, expected unit");
}

TEST(JsonCodec, UntaggedTriesVariantsInOrder) {
  EXPECT_EQ(json::from_text<Scalar>("true").value(), Scalar{true});
  EXPECT_EQ(json::from_text<Scalar>("-3").value(), Scalar{std::int64_t{-3}});
  EXPECT_EQ(json::from_text<Scalar>("4").value(), Scalar{std::int64_t{4}});
  EXPECT_EQ(json::from_text<Scalar>("9223372036854775808").value(), Scalar{9223372036854775808.0});
  EXPECT_EQ(json::from_text<Scalar>("4.0").value(), Scalar{4.0});
  EXPECT_EQ(json::from_text<Scalar>(R"("s")").value(), Scalar{std::string("s")});
  EXPECT_EQ(read_err<Scalar>("null"), "data did not match any variant of untagged enum Scalar");
  EXPECT_EQ(read_err<Scalar>("[1"), "EOF while parsing a list at line 1 column 2");
}

TEST(JsonCodec, FloatFieldsTakeIntegers) {
  auto r = json::from_text<std::vector<double>>("[4, -2, 1.5, 18446744073709551616]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<double>{4.0, -2.0, 1.5, 18446744073709551616.0}));
  EXPECT_EQ(read_err<std::vector<double>>(R"([1,"x"])"), "invalid type: string \"x\", expected f64 at line 1 column 6");
  EXPECT_EQ(read_err<std::vector<double>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonCodec, IdentifiersReadThroughTheirParsers) {
  auto id = json::from_text<fleet::NodeId>("\"" + kHex + "\"");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->to_string(), kHex);
  EXPECT_EQ(read_err<fleet::NodeId>(R"("abc")"), "a node id is 64 hex characters, got 3");
  EXPECT_EQ(read_err<fleet::NodeId>("3"), "invalid type: integer `3`, expected a string at line 1 column 1");
  EXPECT_EQ(read_err<id::RecipeId>(R"("")"), "recipe id must be 1..=64 characters, got 0");
  EXPECT_EQ(json::from_text<fleet::DisplayName>(R"("  box\u0007 ")")->str(), "box");
  EXPECT_EQ(read_err<msg::bench::Sha>(R"("ABCDEF0123ABCDEF0123ABCDEF0123ABCDEF0123")"),
            "must be exactly 40 lowercase hex digits");
  auto job = json::from_text<std::map<msg::bench::JobId, std::uint32_t>>(R"({"jb-1": 1})");
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->begin()->first.str(), "jb-1");
}

TEST(JsonCodec, BytesReadLikeText) {
  std::string body = R"({"type":"hello","version":2,"token":"caf)" "\xc3\xa9" R"("})";
  auto r = json::from_bytes<Msg>(std::as_bytes(std::span(body.data(), body.size())));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<Msg::Hello>(r->v).token, "caf\xc3\xa9");
  std::string bad = R"({"type":"hello","version":2,"token":"caf)" "\xe9" R"("})";
  auto b = json::from_bytes<Msg>(std::as_bytes(std::span(bad.data(), bad.size())));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(json::to_string(b.error()), "invalid unicode code point at line 1 column 42");
}

}  // namespace
