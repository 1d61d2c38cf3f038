/*
 * Pins the exact JSON and debug text of AgentError. One test writes each value, compares the text
 * and reads it back to an equal value. A second gives the reader hand-written JSON and expects
 * either a normalised rewrite or an exact error message, and a third covers the debug form. The
 * tests share no state. Because whole strings are compared, a change in key order, spelling or
 * message wording fails here.
 */
#include "protocol/msg/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_support.hpp"

namespace {

using msg::error::AgentError;
using settings::SettingError;
using namespace msgtest;

// Builds the expected debug text of a node id whose 32 bytes all equal b, so 2 gives `NodeId([2,
// 2, ..., 2])`. Debug text shows the bytes as decimal numbers, whereas JSON has 64 hex characters.
std::string node_debug(std::uint8_t b) {
  std::string out = "NodeId([";
  // The separator goes before each byte except the first, so no comma trails. to_string promotes
  // the byte to an integer, so it prints as a number and not as a character.
  for (int i = 0; i < 32; ++i) out += (i ? ", " : "") + std::to_string(b);
  return out + "])";
}

TEST(AgentError, WritesEveryCodeAndReadsItBack) {
  const std::string a = hex(0xab);
  const std::string b = hex(0x01);
  struct Case {
    AgentError error;
    std::string json;
  };
  // Each row pairs a value with the text it must be written as: `code` first, then the fields in a
  // fixed order. BadSettings appears with an empty and a filled list. RelayRefused appears with
  // and without `via`, because an absent `via` is written as null and not left out. The setting
  // errors inside `errors` carry a `code` of their own.
  const std::vector<Case> cases = {
      {{AgentError::UnsupportedProtocol{4, 4, 5}}, R"({"code":"unsupported_protocol","min":4,"max":4,"requested":5})"},
      {{AgentError::NotPaired{}}, R"({"code":"not_paired"})"},
      {{AgentError::NotReady{}}, R"({"code":"not_ready"})"},
      {{AgentError::InvalidMessage{"already greeted"}}, R"({"code":"invalid_message","detail":"already greeted"})"},
      // An unknown recipe is named as the request named it, identifier or not.
      {{AgentError::UnknownRecipe{"Not An Id!"}}, R"({"code":"unknown_recipe","recipe":"Not An Id!"})"},
      {{AgentError::NotLaunchable{rid("big"), "needs 2 nodes"}},
       R"({"code":"not_launchable","recipe":"big","reason":"needs 2 nodes"})"},
      {{AgentError::BadSettings{}}, R"({"code":"bad_settings","errors":[]})"},
      {{AgentError::BadSettings{{SettingError{SettingError::OutOfRange{"port", "1", "65535"}},
                                 SettingError{SettingError::Denied{"model_from_path", "no"}}}}},
       R"({"code":"bad_settings","errors":[{"code":"out_of_range","key":"port","min":"1","max":"65535"},)"
       R"({"code":"denied","key":"model_from_path","reason":"no"}]})"},
      {{AgentError::AlreadyRunning{rid("a")}}, R"({"code":"already_running","recipe":"a"})"},
      {{AgentError::DockerUnavailable{"x"}}, R"({"code":"docker_unavailable","detail":"x"})"},
      {{AgentError::LaunchFailed{"docker run exited 125: boom"}},
       R"({"code":"launch_failed","detail":"docker run exited 125: boom"})"},
      {{AgentError::NotRoutable{node(0xab), "r"}}, R"({"code":"not_routable","node":")" + a + R"(","reason":"r"})"},
      {{AgentError::RelayRefused{node(0xab), std::nullopt, "d"}},
       R"({"code":"relay_refused","node":")" + a + R"(","via":null,"detail":"d"})"},
      {{AgentError::RelayRefused{node(0xab), node(0x01), "d"}},
       R"({"code":"relay_refused","node":")" + a + R"(","via":")" + b + R"(","detail":"d"})"},
      {{AgentError::ControlRefused{node(0x01), "no grant"}},
       R"({"code":"control_refused","node":")" + b + R"(","reason":"no grant"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.error), c.json);
    // Reading the expected text rather than the fresh output keeps this half meaningful when the
    // writing check above has failed.
    auto back = nested<AgentError>(c.json);
    // ASSERT leaves the test here, since *back may only be used when parsing succeeded.
    ASSERT_TRUE(back.ok()) << c.json << ": " << json::to_string(back.error());
    EXPECT_EQ(*back, c.error) << c.json;
  }
}

// The type of a field decides what it accepts. unknown_recipe takes free text, so "Big Model, v2!"
// passes there, while not_launchable parses a recipe id and refuses the same string at its 'B'.
TEST(AgentError, ReadingRules) {
  const std::string a = hex(0xab);
  struct Case {
    std::string text;
    // A leading `=` means the text must parse, and the rest is the value written out again. Any
    // other string is compared with outcome().
    std::string want;  // "ok", the expected written form, or the exact error
  };
  // The tag may stand anywhere in an object, and unknown keys are skipped. It is a name or a
  // zero-based number: 9 selects launch_failed, 13 is one past the end, and the string "9" is just
  // an unknown name. In an array the tag comes first and is not counted, so ["launch_failed"] has
  // length 0. `via` may be missing from an object but needs its place in an array. A u32 stops at
  // 4294967295, and 4.0 is refused as a float. Upper-case hex is accepted and written back in
  // lower case.
  const std::vector<Case> cases = {
      {R"({"code":"not_ready","detail":"x"})", R"(={"code":"not_ready"})"},
      {R"({"detail":"x","code":"invalid_message","id":3})", R"(={"code":"invalid_message","detail":"x"})"},
      {R"({"code":"relay_refused","node":")" + a + R"(","detail":"d"})",
       R"(={"code":"relay_refused","node":")" + a + R"(","via":null,"detail":"d"})"},
      {R"({"code":9,"detail":"x"})", R"(={"code":"launch_failed","detail":"x"})"},
      {R"({"code":"not_routable","node":")" + std::string(64, 'A') + R"(","reason":"r"})",
       R"(={"code":"not_routable","node":")" + hex(0xaa) + R"(","reason":"r"})"},
      {R"({"code":"unknown_recipe","recipe":"Big Model, v2!"})",
       R"(={"code":"unknown_recipe","recipe":"Big Model, v2!"})"},
      {R"({"code":"unsupported_protocol","min":4,"max":4,"requested":4294967295})",
       R"(={"code":"unsupported_protocol","min":4,"max":4,"requested":4294967295})"},
      {R"(["control_refused",")" + a + R"(","r"])", R"(={"code":"control_refused","node":")" + a + R"(","reason":"r"})"},
      {R"(["relay_refused",")" + a + R"(",null,"d"])",
       R"(={"code":"relay_refused","node":")" + a + R"(","via":null,"detail":"d"})"},
      {R"({"code":13})", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {R"({"code":"9","detail":"x"})",
       "unknown variant `9`, expected one of `unsupported_protocol`, `not_paired`, `not_ready`, `invalid_message`, "
       "`unknown_recipe`, `not_launchable`, `bad_settings`, `already_running`, `docker_unavailable`, "
       "`launch_failed`, `not_routable`, `relay_refused`, `control_refused`"},
      {R"({"code":"NOT_READY"})",
       "unknown variant `NOT_READY`, expected one of `unsupported_protocol`, `not_paired`, `not_ready`, "
       "`invalid_message`, `unknown_recipe`, `not_launchable`, `bad_settings`, `already_running`, "
       "`docker_unavailable`, `launch_failed`, `not_routable`, `relay_refused`, `control_refused`"},
      {R"({"code":null})", "invalid type: null, expected variant identifier"},
      {R"({"code":"not_ready","code":"not_ready"})", "duplicate field `code`"},
      {"{}", "missing field `code`"},
      {"[]", "missing field `code`"},
      {"\"not_ready\"", "invalid type: string \"not_ready\", expected internally tagged enum AgentError"},
      {R"({"code":"not_launchable","recipe":"Big Model, v2!","reason":"r"})",
       "recipe id contains a character that is not [a-z0-9.-]: 'B'"},
      {R"({"code":"already_running","recipe":""})", "recipe id must be 1..=64 characters, got 0"},
      {R"({"code":"unsupported_protocol","min":4,"max":4,"requested":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"code":"unsupported_protocol","min":4,"max":4,"requested":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"code":"unsupported_protocol","min":4,"max":4,"requested":4.0})",
       "invalid type: floating point `4.0`, expected u32"},
      {R"({"code":"unsupported_protocol","max":4})", "missing field `min`"},
      {R"({"code":"not_routable","reason":"r","node":")" + std::string(63, 'a') + R"("})",
       "a node id is 64 hex characters, got 63"},
      {R"({"code":"relay_refused","node":")" + a + R"(","via":"x","detail":"d"})",
       "a node id is 64 hex characters, got 1"},
      {R"({"code":"relay_refused","node":")" + a + R"(","via":null,"via":null,"detail":"d"})",
       "duplicate field `via`"},
      {R"({"code":"invalid_message","detail":5})", "invalid type: integer `5`, expected a string"},
      {R"({"code":"bad_settings","errors":{}})", "invalid type: map, expected a sequence"},
      {R"({"code":"bad_settings","errors":[{"code":"denied","key":"k"}]})", "missing field `reason`"},
      {R"(["relay_refused",")" + a + R"(",null])",
       "invalid length 2, expected struct variant AgentError::RelayRefused with 3 elements"},
      {R"(["launch_failed"])", "invalid length 0, expected struct variant AgentError::LaunchFailed with 1 element"},
      {R"(["not_paired","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["launch_failed","x","y"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    auto r = nested<AgentError>(c.text);
    // Comparing rewritten text rather than values shows what the reader filled in or normalised,
    // such as a missing `via` turning into null. substr(1) drops the marker.
    if (c.want.starts_with('=')) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << json::to_string(r.error());
      EXPECT_EQ(written(*r), c.want.substr(1)) << c.text;
    } else {
      EXPECT_EQ(outcome(r), c.want) << c.text;
    }
  }
}

// Errors without fields print as a bare name. The others list `name: value` pairs in braces, with
// strings quoted and ids wrapped in their type name.
TEST(AgentError, DebugForm) {
  auto dbg = [](const AgentError& e) {
    std::string out;
    e.fmt(out);
    return out;
  };
  EXPECT_EQ(dbg({AgentError::NotPaired{}}), "NotPaired");
  EXPECT_EQ(dbg({AgentError::NotReady{}}), "NotReady");
  EXPECT_EQ(dbg({AgentError::UnsupportedProtocol{4, 4, 5}}), "UnsupportedProtocol { min: 4, max: 4, requested: 5 }");
  EXPECT_EQ(dbg({AgentError::UnknownRecipe{"say \"hi\""}}), R"(UnknownRecipe { recipe: "say \"hi\"" })");
  EXPECT_EQ(dbg({AgentError::AlreadyRunning{rid("a")}}), R"(AlreadyRunning { recipe: RecipeId("a") })");
  EXPECT_EQ(dbg({AgentError::NotLaunchable{rid("a"), "why"}}), R"(NotLaunchable { recipe: RecipeId("a"), reason: "why" })");
  // An absent optional prints as None and a present one as Some(...), where JSON has null or the
  // bare id.
  EXPECT_EQ(dbg({AgentError::RelayRefused{node(2), std::nullopt, "d"}}),
            "RelayRefused { node: " + node_debug(2) + ", via: None, detail: \"d\" }");
  EXPECT_EQ(dbg({AgentError::RelayRefused{node(2), node(3), "d"}}),
            "RelayRefused { node: " + node_debug(2) + ", via: Some(" + node_debug(3) + "), detail: \"d\" }");
  EXPECT_EQ(dbg({AgentError::BadSettings{}}), "BadSettings { errors: [] }");
  // The inner braces form the error list. Its elements print in the order given, without the
  // SettingError name around them.
  EXPECT_EQ(dbg({AgentError::BadSettings{{SettingError{SettingError::UnknownKey{"k"}},
                                          SettingError{SettingError::Denied{"d", "r"}}}}}),
            R"(BadSettings { errors: [UnknownKey { key: "k" }, Denied { key: "d", reason: "r" }] })");
}

}  // namespace
