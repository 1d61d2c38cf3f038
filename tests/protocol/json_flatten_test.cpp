/*
 * Checks that a struct can spread a tagged variant, and a second one nested inside it, into a
 * single flat JSON object and read it back. The describe overloads tie the C++ types to their JSON
 * names, and the tests then run Event through reading, writing and debug output. The tags `kind`
 * and `outcome` therefore stand beside `job` and `seq`, and decide which other members are wanted.
 * Errors are compared twice: with a position when read from text, without one when read from a
 * parsed value.
 */
#include "protocol/json/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "protocol/json/reader.hpp"
#include "json_support.hpp"

// An event whose kind's fields stand in the event object itself, and whose final kind
// spreads an outcome into the same object.
namespace jf {

enum class State { Queued, Running };
inline auto describe(json::Tag<State>) {
  // An enumerator has two spellings: the lower-case one is for JSON, the capitalised one for
  // debug_string, so Running is read from "running" but printed as Running.
  return json::names("State", json::name(State::Queued, "queued", "Queued"),
                     json::name(State::Running, "running", "Running"));
}

struct Outcome {
  struct Completed {
    std::int32_t exit_code = 0;
  };
  struct Failed {
    State stage = State::Queued;
    std::string reason;
  };
  std::variant<Completed, Failed> v;
};
inline auto describe(json::Tag<Outcome>) {
  return json::tagged("Outcome", "outcome", &Outcome::v,
                      json::variant<Outcome::Completed>("completed", "Completed",
                                                        json::field("exit_code", &Outcome::Completed::exit_code)),
                      json::variant<Outcome::Failed>("failed", "Failed", json::field("stage", &Outcome::Failed::stage),
                                                     json::field("reason", &Outcome::Failed::reason)));
}

struct Kind {
  struct Queued {
    std::uint32_t position = 0;
  };
  struct Done {
    Outcome outcome;
  };
  struct Heartbeat {};
  std::variant<Queued, Done, Heartbeat> v;
};
inline auto describe(json::Tag<Kind>) {
  // Variant order is part of the accepted input, because a tag may also be an index: `"kind":1`
  // selects Done. Reordering would change what such input means.
  return json::tagged("Kind", "kind", &Kind::v,
                      json::variant<Kind::Queued>("queued", "Queued", json::field("position", &Kind::Queued::position)),
                      json::variant<Kind::Done>("done", "Done", json::field("outcome", &Kind::Done::outcome, json::flattened)),
                      json::variant<Kind::Heartbeat>("heartbeat", "Heartbeat"));
}

struct Event {
  std::string job;
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  Kind kind;
};
inline auto describe(json::Tag<Event>) {
  // Flattening puts `position`, `outcome`, `exit_code`, `stage` and `reason` in the same object as
  // these names, so a new field must not reuse one of them.
  return json::record<Event>("Event", json::field("job", &Event::job), json::field("seq", &Event::seq),
                             json::field("at_ms", &Event::at_ms), json::field("kind", &Event::kind, json::flattened));
}

}  // namespace jf

namespace {

using jsontest::read_err;
using jsontest::value_err;

TEST(JsonFlatten, SpreadKindsReadAndWriteInOneObject) {
  // `stage` comes last, after Event's own fields, and the unknown `x` sits in between, so spread
  // fields must be found in any position. Writing restores the declared order and drops `x`.
  auto e = json::from_text<jf::Event>(
      R"({"kind":"done","x":[1],"outcome":"failed","reason":"oom","job":"j","seq":4,"at_ms":9,"stage":"running"})");
  ASSERT_TRUE(e.ok()) << json::to_string(e.error());
  EXPECT_EQ(json::to_json(*e),
            R"({"job":"j","seq":4,"at_ms":9,"kind":"done","outcome":"failed","stage":"running","reason":"oom"})");
  EXPECT_EQ(json::debug_string(*e),
            R"(Event { job: "j", seq: 4, at_ms: 9, kind: Done { outcome: Failed { stage: Running, reason: "oom" } } })");
  auto q = json::from_text<jf::Event>(R"({"job":"j","seq":1,"at_ms":2,"kind":"queued","position":3})");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(std::get<jf::Kind::Queued>(q->kind.v).position, 3u);
  auto back = json::from_value<jf::Event>(*json::parse(json::to_json(*e)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::to_json(*back), json::to_json(*e));
}

TEST(JsonFlatten, ErrorsOfSpreadKinds) {
  struct Case {
    std::string input;
    std::string text_error;
    std::string value_error;
  };
  // Columns show when a check runs. A repeated `seq` is caught right after its second key, at
  // column 24, while a bad `exit_code` is reported at the closing brace, column 82, because spread
  // fields are decoded once the object ends. An array is refused outright, as a flattened record
  // has no positional form.
  const std::vector<Case> cases = {
      {R"({"job":"j","kind":"heartbeat"})", "missing field `seq` at line 1 column 30", "missing field `seq`"},
      {R"({"job":"j","seq":1,"seq":2})", "duplicate field `seq` at line 1 column 24", "duplicate field `seq`"},
      {R"({"job":"j","seq":1,"at_ms":2})", "missing field `kind` at line 1 column 29", "missing field `kind`"},
      {R"({"job":"j","seq":1,"at_ms":2,"kind":"Done"})",
       "unknown variant `Done`, expected one of `queued`, `done`, `heartbeat` at line 1 column 43",
       "unknown variant `Done`, expected one of `queued`, `done`, `heartbeat`"},
      {R"({"job":"j","seq":1,"at_ms":2,"kind":"done"})", "missing field `outcome` at line 1 column 43",
       "missing field `outcome`"},
      {R"({"job":"j","seq":1,"at_ms":2,"kind":1,"outcome":"completed","exit_code":0})", "ok", "ok"},
      {R"({"job":"j","seq":1,"at_ms":2,"kind":"done","outcome":"completed","exit_code":-1.5})",
       "invalid type: floating point `-1.5`, expected i32 at line 1 column 82",
       "invalid type: floating point `-1.5`, expected i32"},
      {R"(["j",1,2,"heartbeat"])", "invalid type: sequence, expected struct Event at line 1 column 0",
       "invalid type: sequence, expected struct Event"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_err<jf::Event>(c.input), c.text_error) << c.input;
    EXPECT_EQ(value_err<jf::Event>(c.input), c.value_error) << c.input;
  }
}

}  // namespace
