/*
 * Checks control requests and replies: their JSON form, the rules for reading them, the pairing of
 * a reply with its request, and the debug text. For both types one test writes messages, compares
 * the exact JSON and reads it back to an equal value, and another runs texts through the reader
 * and compares "ok" or the exact error. Requests and replies are tied by position, since a reply
 * answers the request with the same variant index, and Refused is the exception. The order of the
 * variants therefore matters to the numeric tags and to the pairing alike.
 */
#include "protocol/msg/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_support.hpp"

namespace {

using msg::control::ControlRep;
using msg::control::ControlReq;
using msg::error::AgentError;
using namespace msgtest;

// Builds the debug text of a node whose 32 bytes all equal b, so 7 gives `NodeId([7, 7, ` and so
// on. std::to_string takes the uint8_t as an int, so the byte appears as a decimal number and not
// as a character.
std::string node_debug(std::uint8_t b) {
  std::string out = "NodeId([";
  // The parentheses are needed because ?: binds less tightly than +. The first byte gets no
  // separator.
  for (int i = 0; i < 32; ++i) out += (i ? ", " : "") + std::to_string(b);
  return out + "])";
}

// Runs requests both ways against one fixed text, so the writer and the reader are held to the
// same form.
TEST(ControlReq, WritesEveryVariantAndReadsItBack) {
  struct Case {
    ControlReq req;
    std::string json;
  };
  // Settings made in any order are written in ascending key order.
  msg::Settings s;
  s["tensor_parallel"] = sv(std::int64_t{2});
  s["gpu_memory_utilization"] = sv(0.8);
  // Requests without members write the tag alone. An empty settings map is still written, as `{}`
  // in the launch row. The logs row uses 4294967295, the uint32 maximum, to show that the full
  // range survives both ways.
  const std::vector<Case> cases = {
      {{ControlReq::ListRecipes{}}, R"({"type":"list_recipes"})"},
      {{ControlReq::Preview{rid("a"), s}},
       R"({"type":"preview","recipe":"a","settings":{"gpu_memory_utilization":0.8,"tensor_parallel":2}})"},
      {{ControlReq::Launch{rid("a"), {}}}, R"({"type":"launch","recipe":"a","settings":{}})"},
      {{ControlReq::Stop{rid("a")}}, R"({"type":"stop","recipe":"a"})"},
      {{ControlReq::Status{}}, R"({"type":"status"})"},
      {{ControlReq::Stats{rid("a")}}, R"({"type":"stats","recipe":"a"})"},
      {{ControlReq::Logs{rid("a"), 4294967295u}}, R"({"type":"logs","recipe":"a","lines":4294967295})"},
  };
  // A variant added to ControlReq raises the count on the right, so the test stops here until the
  // table has another row.
  ASSERT_EQ(cases.size(), std::variant_size_v<decltype(ControlReq::v)>);
  for (const auto& c : cases) {
    // The fixed text matters: a name changed in both the writer and the reader would still pass a
    // round trip, but it fails this comparison.
    EXPECT_EQ(written(c.req), c.json);
    auto back = nested<ControlReq>(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << json::to_string(back.error());
    EXPECT_EQ(*back, c.req) << c.json;
  }
}

TEST(ControlReq, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;  // "ok" or the exact error
  };
  // The declared order, which also gives the numeric tags: list_recipes is 0 and logs is 6.
  const std::string variants =
      "expected one of `list_recipes`, `preview`, `launch`, `stop`, `status`, `stats`, `logs`";
  // A tag may be a number: 6 selects logs and 7 is out of range. A negative number does not count
  // as an index, so -1 is reported as a wrong type and 7 as a wrong value. Members that the
  // variant lacks are skipped, as `lines` is for stop, but a repeated `recipe` is refused.
  // `["preview","a"]` reads because settings may be left out, while `["logs","a"]` fails because
  // lines may not. Its length of 1 leaves out the tag. A recipe id of 65 characters is one over
  // the limit.
  const std::vector<Case> cases = {
      {R"({"recipe":"a","type":"stop"})", "ok"},
      {R"({"type":"list_recipes","recipe":"a"})", "ok"},
      {R"({"type":"stop","recipe":"a","lines":3})", "ok"},
      {R"({"type":6,"recipe":"a","lines":1})", "ok"},
      {R"(["stop","a"])", "ok"},
      {R"(["preview","a"])", "ok"},
      {R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"Logs","recipe":"a","lines":1})", "unknown variant `Logs`, " + variants},
      {R"({"recipe":"a"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"stop","type":"stop","recipe":"a"})", "duplicate field `type`"},
      {"null", "invalid type: null, expected internally tagged enum ControlReq"},
      {R"({"type":"logs","recipe":"a"})", "missing field `lines`"},
      {R"({"type":"logs","lines":1})", "missing field `recipe`"},
      {R"({"type":"logs","recipe":"a","lines":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"logs","recipe":"a","lines":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"logs","recipe":"a","lines":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"stop","recipe":"a","recipe":"b"})", "duplicate field `recipe`"},
      {R"({"type":"stop","recipe":"Qwen"})", "recipe id contains a character that is not [a-z0-9.-]: 'Q'"},
      {R"({"type":"stop","recipe":")" + std::string(65, 'a') + "\"}", "recipe id must be 1..=64 characters, got 65"},
      {R"({"type":"stop","recipe":null})", "invalid type: null, expected a string"},
      {R"({"type":"preview","recipe":"a","settings":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"type":"preview","recipe":"a","settings":{"k":null}})",
       "data did not match any variant of untagged enum SettingValue"},
      {R"({"type":"preview","recipe":"a","settings":{},"settings":{}})", "duplicate field `settings`"},
      {R"(["logs","a"])", "invalid length 1, expected struct variant ControlReq::Logs with 2 elements"},
      {R"(["stop"])", "invalid length 0, expected struct variant ControlReq::Stop with 1 element"},
      {R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["stats","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<ControlReq>(c.text)), c.want) << c.text;

  // Keys inside settings follow a different rule from the fields of the message. A repeated key is
  // accepted and the last value stays, here a string in place of the integer 1, whereas a repeated
  // `settings` in the table above is an error.
  auto dup = nested<ControlReq>(R"({"type":"launch","recipe":"a","settings":{"k":1,"k":"last"}})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(*dup, (ControlReq{ControlReq::Launch{rid("a"), {{"k", sv("last")}}}}));
}

TEST(ControlRep, WritesEveryVariantAndReadsItBack) {
  // The fields are positional: id, model, nodes, runnable, reason, defaults. The unset reason must
  // come out as null.
  msg::RecipeInfo info{rid("a"), "org/m", 1, true, std::nullopt, {{"port", sv(std::int64_t{8000})}}};
  msg::LaunchReading reading;
  // One reading is set and the others stay unset, so the stats row shows both forms: 12 is written
  // as 12.0, and an absent reading as null.
  reading.requests_total = 12;
  struct Case {
    ControlRep rep;
    std::string json;
  };
  // The outer braces fill the reply and the inner ones the list inside it, so `Recipes{{info}}`
  // holds a list of one. Unset optionals such as `endpoint` are written as null and not dropped.
  // The refused row places a whole error object, with its own `code` tag, under `error`.
  const std::vector<Case> cases = {
      {{ControlRep::Recipes{{info}}},
       R"({"type":"recipes","recipes":[{"id":"a","model":"org/m","nodes":1,"runnable":true,"reason":null,)"
       R"("defaults":{"port":8000}}]})"},
      {{ControlRep::Previewed{"docker run -d x", {}}},
       R"({"type":"previewed","command":"docker run -d x","unapplied":[]})"},
      {{ControlRep::Started{rid("a"), "corvane-a", std::nullopt}},
       R"({"type":"started","recipe":"a","container":"corvane-a","endpoint":null})"},
      {{ControlRep::Stopped{rid("a")}}, R"({"type":"stopped","recipe":"a"})"},
      {{ControlRep::Status{{msg::RunningLaunch{"c", std::nullopt, "Up"}}}},
       R"({"type":"status","running":[{"container":"c","recipe":null,"status":"Up"}]})"},
      {{ControlRep::Stats{rid("a"), reading}},
       R"({"type":"stats","recipe":"a","stats":{"requests_total":12.0,"requests_active":null,)"
       R"("decode_tokens_per_s":null,"prompt_tokens_per_s":null,"ttft_p50_s":null,"ttft_p90_s":null,)"
       R"("accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,"osl_mean":null,"window_s":null}})"},
      {{ControlRep::Logs{rid("a"), "corvane-a", {"one", "two \"quoted\""}, false}},
       R"({"type":"logs","recipe":"a","container":"corvane-a","lines":["one","two \"quoted\""],"running":false})"},
      {{ControlRep::Refused{node(0xab), AgentError{AgentError::NotPaired{}}}},
       R"({"type":"refused","by":")" + hex(0xab) + R"(","error":{"code":"not_paired"}})"},
  };
  // As for requests, a new reply variant stops the test here until it has a row.
  ASSERT_EQ(cases.size(), std::variant_size_v<decltype(ControlRep::v)>);
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.rep), c.json);
    auto back = nested<ControlRep>(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << json::to_string(back.error());
    // Equality covers the optionals too, so a written null has to read back as unset.
    EXPECT_EQ(*back, c.rep) << c.json;
  }
}

TEST(ControlRep, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string variants =
      "expected one of `recipes`, `previewed`, `started`, `stopped`, `status`, `stats`, `logs`, `refused`";
  // `endpoint` may be left out of the object form, yet `["started","a","c"]` is refused with
  // length 2 where 3 are expected, so in an array its place has to be present. Tag 3 selects
  // stopped, counting from 0. Nothing is converted to a boolean: neither 1 nor "true" passes for
  // `running`. Errors from nested records come through unchanged, so the bad recipe `A` inside a
  // running launch gives the plain recipe message with no path to the member. A repeated tag is
  // reported ahead of the missing recipe.
  const std::vector<Case> cases = {
      {R"({"type":"started","recipe":"a","container":"c"})", "ok"},
      {R"({"type":"started","recipe":"a","container":"c","endpoint":null,"id":1,"on":{"x":[]}})", "ok"},
      {R"({"type":3,"recipe":"a"})", "ok"},
      {R"(["stopped","a"])", "ok"},
      {R"({"type":"logs","recipe":"a","container":"c","lines":[],"running":false})", "ok"},
      {R"({"type":"refused","by":")" + std::string(64, 'F') + R"(","error":{"code":"not_ready"}})", "ok"},
      {R"({"type":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"Stopped","recipe":"a"})", "unknown variant `Stopped`, " + variants},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"\"stopped\"", "invalid type: string \"stopped\", expected internally tagged enum ControlRep"},
      {R"({"type":"stopped","type":"stopped"})", "duplicate field `type`"},
      {R"({"type":"logs","recipe":"a","container":"c","lines":[],"running":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"logs","recipe":"a","container":"c","lines":[],"running":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"logs","recipe":"a","container":"c","running":true})", "missing field `lines`"},
      {R"({"type":"logs","recipe":"a","container":"c","lines":[1],"running":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"status","running":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"status","running":[{"container":"c","status":"s","recipe":"A"}]})",
       "recipe id contains a character that is not [a-z0-9.-]: 'A'"},
      {R"({"type":"stats","recipe":"a","stats":3})", "invalid type: integer `3`, expected struct LaunchReading"},
      {R"({"type":"recipes","recipes":[1]})", "invalid type: integer `1`, expected struct RecipeInfo"},
      {R"({"type":"refused","by":")" + std::string(63, 'a') + R"(","error":{"code":"not_ready"}})",
       "a node id is 64 hex characters, got 63"},
      {R"({"type":"refused","by":")" + hex(1) + R"(","error":{"code":"nope"}})",
       "unknown variant `nope`, expected one of `unsupported_protocol`, `not_paired`, `not_ready`, "
       "`invalid_message`, `unknown_recipe`, `not_launchable`, `bad_settings`, `already_running`, "
       "`docker_unavailable`, `launch_failed`, `not_routable`, `relay_refused`, `control_refused`"},
      {R"({"type":"refused","by":")" + hex(1) + R"("})", "missing field `error`"},
      {R"({"type":"stopped","recipe":"a","recipe":"a"})", "duplicate field `recipe`"},
      {R"(["started","a","c"])", "invalid length 2, expected struct variant ControlRep::Started with 3 elements"},
      {R"(["stopped","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["logs"])", "invalid length 0, expected struct variant ControlRep::Logs with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<ControlRep>(c.text)), c.want) << c.text;

  // A node id is held as bytes, so the letter case of the input is not kept: 64 times `F` reads as
  // 32 bytes of 0xff and is written as hex(0xff) gives it.
  auto upper = nested<ControlRep>(R"({"type":"refused","by":")" + std::string(64, 'F') +
                                  R"(","error":{"code":"not_ready"}})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(written(*upper), R"({"type":"refused","by":")" + hex(0xff) + R"(","error":{"code":"not_ready"}})");
}

TEST(ControlRep, AnswersTheRequestAtItsPositionOrRefuses) {
  // The match goes by variant index: stop is 3 among the requests and stopped is 3 among the
  // replies, while status is 4. Refused is the last reply, at 7, and the last request is at 6, so
  // no request shares its index and it needs a rule of its own. Moving a variant in one type but
  // not in the other breaks the pairing.
  const ControlReq stop{ControlReq::Stop{rid("a")}};
  const ControlReq status{ControlReq::Status{}};
  const ControlRep stopped{ControlRep::Stopped{rid("a")}};
  const ControlRep refused{ControlRep::Refused{node(1), AgentError{AgentError::NotReady{}}}};
  EXPECT_TRUE(stopped.answers(stop));
  EXPECT_FALSE(stopped.answers(status));
  EXPECT_TRUE(refused.answers(stop));
  EXPECT_TRUE(refused.answers(status));
  // The two ends of the shared range: recipes answers at index 0 and logs at index 6. A logs reply
  // does not answer stats, its neighbour at 5, although the recipe is the same.
  EXPECT_TRUE((ControlRep{ControlRep::Recipes{}}.answers(ControlReq{ControlReq::ListRecipes{}})));
  EXPECT_TRUE((ControlRep{ControlRep::Logs{rid("a"), "c", {}, true}}.answers(ControlReq{ControlReq::Logs{rid("a"), 0}})));
  EXPECT_FALSE((ControlRep{ControlRep::Logs{rid("a"), "c", {}, true}}.answers(ControlReq{ControlReq::Stats{rid("a")}})));
}

TEST(ControlDebug, OneLineFormsWithDeclaredNames) {
  // Generic, so that one helper serves requests and replies. fmt delivers its text through the
  // string passed to it and not as a return value, so a call here starts from an empty one.
  auto dbg = [](const auto& v) {
    std::string out;
    v.fmt(out);
    return out;
  };
  // A variant without members prints as its bare name, with no braces.
  EXPECT_EQ(dbg(ControlReq{ControlReq::ListRecipes{}}), "ListRecipes");
  EXPECT_EQ(dbg(ControlReq{ControlReq::Status{}}), "Status");
  // Settings show which alternative a value holds, as in `Int(1)` and `Str("y")`. JSON leaves that
  // to the form of the value.
  EXPECT_EQ(dbg(ControlReq{ControlReq::Preview{rid("a"), {{"k", sv(std::int64_t{1})}, {"x", sv("y")}}}}),
            R"(Preview { recipe: RecipeId("a"), settings: {"k": Int(1), "x": Str("y")} })");
  EXPECT_EQ(dbg(ControlReq{ControlReq::Logs{rid("a"), 5}}), R"(Logs { recipe: RecipeId("a"), lines: 5 })");

  EXPECT_EQ(dbg(ControlRep{ControlRep::Stopped{rid("qwen")}}), R"(Stopped { recipe: RecipeId("qwen") })");
  // The same reply without and with an endpoint: an unset optional keeps its place as `None`, and
  // a set one is wrapped in `Some`.
  EXPECT_EQ(dbg(ControlRep{ControlRep::Started{rid("a"), "c", std::nullopt}}),
            R"(Started { recipe: RecipeId("a"), container: "c", endpoint: None })");
  EXPECT_EQ(dbg(ControlRep{ControlRep::Started{rid("a"), "c", "http://h:1/v1"}}),
            R"(Started { recipe: RecipeId("a"), container: "c", endpoint: Some("http://h:1/v1") })");
  // The line holds a real newline, while the wanted raw string has a backslash followed by an n.
  // The escape keeps the whole form on one line.
  EXPECT_EQ(dbg(ControlRep{ControlRep::Logs{rid("a"), "c", {"l\n1", "2"}, true}}),
            R"(Logs { recipe: RecipeId("a"), container: "c", lines: ["l\n1", "2"], running: true })");
  // A nested record prints its type name before its braces. An id inside an optional shows both
  // wrappers, as in `Some(RecipeId("r"))`.
  EXPECT_EQ(dbg(ControlRep{ControlRep::Status{{msg::RunningLaunch{"c", rid("r"), "Up"}}}}),
            R"(Status { running: [RunningLaunch { container: "c", recipe: Some(RecipeId("r")), status: "Up" }] })");
  // An empty map prints as `{}`, and the reason, given as plain text, prints as `Some("no")`.
  EXPECT_EQ(dbg(ControlRep{ControlRep::Recipes{{msg::RecipeInfo{rid("a"), "m", 1, false, "no", {}}}}}),
            R"(Recipes { recipes: [RecipeInfo { id: RecipeId("a"), model: "m", nodes: 1, runnable: false, )"
            R"(reason: Some("no"), defaults: {} }] })");
  msg::LaunchReading r;
  // Assigned as the integer 2 but printed as `Some(2.0)`, since the reading is held as a floating
  // point number.
  r.window_s = 2;
  EXPECT_EQ(dbg(ControlRep{ControlRep::Stats{rid("a"), r}}),
            R"(Stats { recipe: RecipeId("a"), stats: LaunchReading { requests_total: None, requests_active: None, )"
            R"(decode_tokens_per_s: None, prompt_tokens_per_s: None, ttft_p50_s: None, ttft_p90_s: None, )"
            R"(accept_rate: None, prefix_hit_rate: None, isl_mean: None, osl_mean: None, window_s: Some(2.0) } })");
  // The node prints as its byte values and not as the hex text that JSON uses. The nested error
  // has no members and shows as its name alone.
  EXPECT_EQ(dbg(ControlRep{ControlRep::Refused{node(7), AgentError{AgentError::NotPaired{}}}}),
            "Refused { by: " + node_debug(7) + ", error: NotPaired }");
}

}  // namespace
