/*
 * Checks the JSON writer and the debug printer on small types declared here. A `describe` overload
 * lists the names and members of a type, and json::to_json, json::to_pretty_json, json::from_text
 * and json::debug_string work from that one description. The writer tests compare compact and
 * indented text. The debug tests compare a second form, which has its own names for variants and
 * its own way of printing numbers and optionals.
 */
#include "protocol/json/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"

namespace jw {

// A value has two names, such as `high` in JSON and `High` in debug text, so a test can tell which
// of them a form has used.
enum class Level { Low, High };
// The argument is there for its type. Because Level is a template argument of Tag, an unqualified
// call finds this overload by argument-dependent lookup in namespace jw, so it has to stay in the
// namespace of Level.
inline auto describe(json::Tag<Level>) {
  return json::names("Level", json::name(Level::Low, "low", "Low"), json::name(Level::High, "high", "High"));
}

struct Pin {
  fleet::NodeId id;
  std::string name;
  std::uint64_t paired_at = 0;
  std::optional<std::string> last;
  bool bench = false;
};
// `defaulted` does not drop a member on writing: a pin without `last` and with a false `bench`
// still prints `"last": null` and `"bench": false`. Members are written in the order listed here.
inline auto describe(json::Tag<Pin>) {
  return json::record<Pin>("Pin", json::field("id", &Pin::id), json::field("name", &Pin::name),
                           json::field("paired_at", &Pin::paired_at), json::field("last", &Pin::last, json::defaulted),
                           json::field("bench", &Pin::bench, json::defaulted));
}

struct Value {
  std::variant<bool, std::int64_t, double, std::string> v;
};
// The names stand in the order of the variant's alternatives. They appear in debug text, as in
// `Bool(true)`, but not in JSON, where 2.5 is written bare.
inline auto describe(json::Tag<Value>) {
  return json::untagged("Value", &Value::v, json::newtype<bool>("Bool"), json::newtype<std::int64_t>("Int"),
                        json::newtype<double>("Float"), json::newtype<std::string>("Str"));
}

// Aborted and Abort have the same member, and one name is a prefix of the other, so the tag alone
// tells them apart.
struct Frame {
  struct Hello {
    std::uint32_t version = 0;
    std::optional<std::vector<std::string>> tags;
    Level level = Level::Low;
    std::map<std::string, Value> settings;
    id::RecipeId recipe;
  };
  struct Aborted {
    std::uint64_t epoch = 0;
  };
  struct Abort {
    std::uint64_t epoch = 0;
  };
  struct Status {};
  std::variant<Hello, Aborted, Abort, Status> v;
};
// `type` is the key of the tag. A variant gives its JSON name, its debug name and then its fields.
// Status lists no fields and so writes as the tag alone.
inline auto describe(json::Tag<Frame>) {
  using F = Frame;
  return json::tagged("Frame", "type", &F::v,
                      json::variant<F::Hello>("hello", "Hello", json::field("version", &F::Hello::version),
                                              json::field("tags", &F::Hello::tags), json::field("level", &F::Hello::level),
                                              json::field("settings", &F::Hello::settings),
                                              json::field("recipe", &F::Hello::recipe)),
                      json::variant<F::Aborted>("aborted", "Aborted", json::field("epoch", &F::Aborted::epoch)),
                      json::variant<F::Abort>("abort", "Abort", json::field("epoch", &F::Abort::epoch)),
                      json::variant<F::Status>("status", "Status"));
}

}  // namespace jw

namespace {

const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The parse result is dereferenced unchecked, so kHex must stay a valid id of 64 hexadecimal
// digits.
fleet::NodeId the_node() { return *fleet::NodeId::parse(kHex); }

TEST(JsonWriter, EscapesTextsAndWritesNumbers) {
  json::Array a{json::Value(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9")), json::Value(std::uint64_t{18446744073709551615u}),
                json::Value(std::int64_t{-5}), json::Value(2.0), json::Value(0.85), json::Value(1e16),
                json::Value(1.5e-7), json::Value(-0.0), json::Value(std::numeric_limits<double>::infinity()),
                json::Value(nullptr), json::Value(true)};
  EXPECT_EQ(json::to_text(json::Value(a)),
            "[\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\",18446744073709551615,-5,2.0,0.85,"
            "1e+16,1.5e-7,-0.0,null,null,true]");
}

TEST(JsonWriter, PrettyFormHasTwoBlankStepsAndNoFinalNewline) {
  std::vector<jw::Pin> pins{{the_node(), "box", 17, "10.0.0.2", true}, {the_node(), "b", 1, std::nullopt, false}};
  EXPECT_EQ(json::to_pretty_json(pins),
            "[\n"
            "  {\n"
            "    \"id\": \"" + kHex + "\",\n"
            "    \"name\": \"box\",\n"
            "    \"paired_at\": 17,\n"
            "    \"last\": \"10.0.0.2\",\n"
            "    \"bench\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"" + kHex + "\",\n"
            "    \"name\": \"b\",\n"
            "    \"paired_at\": 1,\n"
            "    \"last\": null,\n"
            "    \"bench\": false\n"
            "  }\n"
            "]");
  // An empty container stays on one line, both as the outermost value and inside another.
  EXPECT_EQ(json::to_pretty_json(std::vector<jw::Pin>{}), "[]");
  auto v = json::parse(R"({"a":[],"b":{},"c":[1,{"d":null}]})");
  EXPECT_EQ(json::to_text(*v, json::Style::Pretty),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}");
}

TEST(JsonWriter, TaggedMessagesWriteTheTagFirstAndReadBack) {
  // The settings are given as b, a, c and written as a, b, c, since the map sorts its keys.
  jw::Frame f{jw::Frame::Hello{1, std::nullopt, jw::Level::High,
                               {{"b", jw::Value{std::string("x")}}, {"a", jw::Value{2.5}}, {"c", jw::Value{std::int64_t{-1}}}},
                               *id::RecipeId::parse("qwen")}};
  std::string text = json::to_json(f);
  EXPECT_EQ(text,
            R"({"type":"hello","version":1,"tags":null,"level":"high","settings":{"a":2.5,"b":"x","c":-1},"recipe":"qwen"})");
  auto back = json::from_text<jw::Frame>(text);
  ASSERT_TRUE(back.ok()) << json::to_string(back.error());
  // Frame declares no equality operator, so the frame read back is written again and the two texts
  // are compared.
  EXPECT_EQ(json::to_json(*back), text);
  EXPECT_EQ(json::to_json(jw::Frame{jw::Frame::Status{}}), R"({"type":"status"})");
}

TEST(JsonDebug, FormsFollowTheDeclaredNames) {
  // The debug form differs from JSON in several ways: the variant name leads in place of a tag,
  // `High` stands for `high`, `1e16` for `1e+16`, and an optional holding an empty list shows as
  // `Some([])`.
  jw::Frame hello{jw::Frame::Hello{1, std::vector<std::string>{}, jw::Level::High,
                                   {{"k", jw::Value{true}}, {"f", jw::Value{1e16}}},
                                   *id::RecipeId::parse("qwen")}};
  EXPECT_EQ(json::debug_string(hello),
            "Hello { version: 1, tags: Some([]), level: High, settings: {\"f\": Float(1e16), \"k\": Bool(true)}, "
            "recipe: RecipeId(\"qwen\") }");
  EXPECT_EQ(json::debug_string(jw::Frame{jw::Frame::Aborted{3}}), "Aborted { epoch: 3 }");
  EXPECT_EQ(json::debug_string(jw::Frame{jw::Frame::Abort{3}}), "Abort { epoch: 3 }");
  EXPECT_EQ(json::debug_string(jw::Frame{jw::Frame::Status{}}), "Status");
  jw::Pin pin{the_node(), "a\"b\\c\nd\xcc\x81", 2, std::nullopt, false};
  std::string d = json::debug_string(pin);
  // Twenty characters reach just past the first byte of the id, where 00 in kHex prints as the
  // number 0.
  EXPECT_EQ(d.substr(0, 20), "Pin { id: NodeId([0,");
  EXPECT_NE(d.find("name: \"a\\\"b\\\\c\\nd\\u{301}\", paired_at: 2, last: None, bench: false }"), std::string::npos) << d;
  EXPECT_EQ(fmt::format("got {}", json::dbg(std::vector<double>{1.0, 0.5})), "got [1.0, 0.5]");
  // Behind a pointer or a shared handle, the value itself.
  auto boxed = std::make_shared<jw::Frame>(jw::Frame{jw::Frame::Abort{7}});
  EXPECT_EQ(json::debug_string(boxed), "Abort { epoch: 7 }");
  EXPECT_EQ(json::to_json(boxed), R"({"type":"abort","epoch":7})");
  // The tag comes after the field here, and `*back` is the unique_ptr itself, so the debug text
  // again shows what it points to.
  auto back = json::from_text<std::unique_ptr<jw::Frame>>(R"({"epoch":8,"type":"aborted"})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::debug_string(*back), "Aborted { epoch: 8 }");
}

}  // namespace
