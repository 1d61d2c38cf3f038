/*
 * Fixes the JSON form of bench events, outcomes, verdicts and artifact records, together with
 * their one-line and debug texts. Most tests are tables: a row pairs a value or an input with the
 * exact text wanted, and the loop after the table runs the checks. Values go out through written
 * and come back through nested or from_text, so a change of member order, spelling or error
 * wording shows up as a failed row. The shared head in kHead and the event helpers must agree on
 * job, seq and at_ms. The last test leaves the tables and prints to real streams, one of which
 * refuses the data.
 */
#include "protocol/msg/bench_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "json_support.hpp"
#include "msg_support.hpp"

namespace {

using namespace msg::bench_event;
using benchtest::jid;
using benchtest::kSha;
using jsontest::value_err;
using msgtest::nested;
using msgtest::outcome;
using msgtest::written;

// This plain overload wins over the template when the argument is a Queued, since both match
// equally well. It fills in the same job, seq and at_ms as the template, and the three must stay
// equal to the values spelled out in kHead.
BenchEvent event(EventKind::Queued k) { return {jid("jb-1"), 1, 2, {k}}; }
template <class K>
BenchEvent event(K k) {
  return {jid("jb-1"), 1, 2, {std::move(k)}};
}
// Ends in a comma and leaves the object open, so the text joined to it must add at least one
// member and the closing brace. It is 32 characters long, which matters for the error columns
// checked further down.
const std::string kHead = R"({"job":"jb-1","seq":1,"at_ms":2,)";

TEST(BenchEvent, WritesEveryKindAndReadsItBack) {
  using K = EventKind;
  const std::string by = msgtest::hex(0xab);
  struct Case {
    BenchEvent e;
    std::string json;  // after the event's own three members
  };
  const std::vector<Case> cases = {
      {event(K::Queued{1}), R"("kind":"queued","position":1})"},
      {event(K::Preparing{benchtest::sha(), true}), R"("kind":"preparing","sha":")" + kSha + R"(","fetched":true})"},
      {event(K::Build{false, ""}), R"("kind":"build","cached":false,"reason":""})"},
      {event(K::Built{"not hex", true, 0}), R"("kind":"built","binary_sha256":"not hex","cached":true,"secs":0})"},
      {event(K::Running{4294967295u, {"cor", "benchmark", "run"}}),
       R"("kind":"running","pid":4294967295,"argv":["cor","benchmark","run"]})"},
      {event(K::Progress{"warmup", "3/10"}), R"("kind":"progress","phase":"warmup","detail":"3/10"})"},
      {event(K::Log{LogStream::Build, {}}), R"("kind":"log","stream":"build","lines":[]})"},
      {event(K::Log{LogStream::Run, {"a\tb", "\xC3\xA9\x01"}}), R"("kind":"log","stream":"run","lines":["a\tb","é\u0001"]})"},
      {event(K::LogTruncated{1024}), R"("kind":"log_truncated","dropped_bytes":1024})"},
      {event(K::VerdictLine{{VerdictKind::Pass, "ok"}}), R"("kind":"verdict","verdict":{"kind":"pass","text":"ok"}})"},
      {event(K::Artifact{{"child.log", "child.log", 10, "", ArtifactKind::RunLog}}),
       R"("kind":"artifact","meta":{"name":"child.log","relative_path":"child.log","bytes":10,"sha256":"",)"
       R"("kind":"run_log"}})"},
      {event(K::Done{{Outcome::Completed{0}}}),
       R"("kind":"done","outcome":"completed","exit_code":0,"verdict":null,"record":null,"signature":null})"},
      {event(K::Done{{Outcome::Completed{-1, Verdict{VerdictKind::Fail, "slow"}, "r.json", "r.json.sig"}}}),
       R"("kind":"done","outcome":"completed","exit_code":-1,"verdict":{"kind":"fail","text":"slow"},)"
       R"("record":"r.json","signature":"r.json.sig"})"},
      {event(K::Done{{Outcome::Failed{msg::bench::JobState::Building, "cargo failed"}}}),
       R"("kind":"done","outcome":"failed","stage":"building","reason":"cargo failed"})"},
      {event(K::Done{{Outcome::TimedOut{msg::bench::JobState::Running, 10800}}}),
       R"("kind":"done","outcome":"timed_out","stage":"running","after_s":10800})"},
      {event(K::Done{{Outcome::Cancelled{msgtest::node(0xab)}}}),
       R"("kind":"done","outcome":"cancelled","by":")" + by + R"("})"},
      {event(K::Done{{Outcome::Orphaned{"the agent restarted mid-job"}}}),
       R"("kind":"done","outcome":"orphaned","reason":"the agent restarted mid-job"})"},
      {event(K::Heartbeat{msg::bench::JobState::Running, 7}), R"("kind":"heartbeat","state":"running","seq_high":7})"},
  };
  for (const auto& c : cases) {
    const std::string json = kHead + c.json;
    // Compares the whole text, so member order and the lack of spaces count as much as the values.
    EXPECT_EQ(written(c.e), json);
    auto back = nested<BenchEvent>(json);
    // ASSERT leaves the test here, because the next check dereferences the result and a failed
    // read has no value.
    ASSERT_TRUE(back.ok()) << json << ": " << json::to_string(back.error());
    EXPECT_EQ(*back, c.e) << json;
    // The same text goes through the reader for a journal line, with a space, tab, carriage return
    // and line feed behind it that must be accepted.
    auto line = BenchEvent::from_text(json + " \t\r\n");
    ASSERT_TRUE(line.ok()) << json << ": " << json::to_string(line.error());
    EXPECT_EQ(*line, c.e);
  }
  std::string debug;
  // The debug form shows the kind as its C++ name, Queued, not as the queued of the JSON, and
  // wraps the job id in the name of its type.
  event(K::Queued{1}).fmt(debug);
  EXPECT_EQ(debug, R"(BenchEvent { job: JobId("jb-1"), seq: 1, at_ms: 2, kind: Queued { position: 1 } })");
}

// A row gives a text and what reading it yields, either ok or the exact error. Some inputs hold
// two faults, and the wanted message then fixes which one is reported: with seq absent and a bogus
// kind it is the missing seq, so the event's own members are settled before the kind is looked up.
TEST(BenchEvent, ReadingRules) {
  // The names stand in index order, which also gives the numbers that may stand for a kind: queued
  // is 0, built is 3 and heartbeat is 11. Adding a kind changes this text and the limit of 12 in
  // the table.
  const std::string kinds =
      "expected one of `queued`, `preparing`, `build`, `built`, `running`, `progress`, `log`, `log_truncated`, "
      "`verdict`, `artifact`, `done`, `heartbeat`";
  struct Case {
    std::string text;
    std::string want;
  };
  // Members are found by name, with kind first, in the middle or behind position, and unknown ones
  // are skipped, even an outcome of nonsense on a verdict event. A kind may be a number: 3 reads
  // as built, and 12 is one past the end. The state of a heartbeat may not be a number. Position
  // 4294967295 fits a u32 and 4294967296 does not. The log stream also reads from a map with one
  // key, {"run":null}.
  const std::vector<Case> cases = {
      {R"({"kind":"queued","job":"jb-1","seq":1,"at_ms":2,"position":1})", "ok"},
      {R"({"job":"jb-1","seq":1,"kind":"queued","position":1,"at_ms":2})", "ok"},
      {kHead + R"("position":1,"kind":"queued","x":[{}]})", "ok"},
      {kHead + R"("kind":"verdict","verdict":{"kind":"info","text":""},"outcome":"nonsense"})", "ok"},
      {R"({"position":1})", "missing field `job`"},
      {R"({"job":"jb-1","seq":1,"at_ms":2})", "missing field `kind`"},
      {R"({"job":"jb-1","at_ms":2,"kind":"bogus"})", "missing field `seq`"},
      {R"({"seq":"1","kind":"bogus"})", "invalid type: string \"1\", expected u64"},
      {R"({"job":"jb-1","job":"jb-2"})", "duplicate field `job`"},
      {kHead + R"("kind":"queued"})", "missing field `position`"},
      {kHead + R"("kind":"queued","position":4294967295})", "ok"},
      {kHead + R"("kind":"queued","position":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {kHead + R"("kind":"queued","position":1,"position":1})", "duplicate field `position`"},
      {kHead + R"("kind":"queued","kind":"queued","position":1})", "duplicate field `kind`"},
      {R"({"job":"jb-1","seq":-1,"at_ms":0,"kind":"queued","position":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"job":"jb-1","seq":1.5,"at_ms":0,"kind":"queued","position":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"job":"jb-1","seq":1,"at_ms":0,"kind":"queued","position":1})", "ok"},
      {R"({"job":"","seq":1,"at_ms":0,"kind":"queued","position":1})", "empty"},
      {R"({"job":"-jb","seq":1,"at_ms":0,"kind":"queued","position":1})", "must not start with `-`"},
      {kHead + R"("kind":"preparing","sha":")" + kSha.substr(1) + R"(","fetched":true})",
       "must be exactly 40 lowercase hex digits"},
      {kHead + R"("kind":"preparing","sha":"0123456789abcdeF0123456789abcdef01234567","fetched":true})",
       "must be exactly 40 lowercase hex digits"},
      {kHead + R"("kind":"preparing","sha":")" + kSha + R"(","fetched":1})", "invalid type: integer `1`, expected a boolean"},
      {kHead + R"("kind":"preparing","sha":")" + kSha + R"(","fetched":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {kHead + R"("kind":3,"binary_sha256":"x","cached":true,"secs":4})", "ok"},
      {kHead + R"("kind":12})", "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {kHead + R"("kind":"Queued","position":1})", "unknown variant `Queued`, " + kinds},
      {kHead + R"("kind":null})", "invalid type: null, expected variant identifier"},
      {kHead + R"("kind":"log","stream":"build","lines":[1]})", "invalid type: integer `1`, expected a string"},
      {kHead + R"("kind":"log","stream":"Build","lines":[]})", "unknown variant `Build`, expected `build` or `run`"},
      {kHead + R"("kind":"log","stream":{"run":null},"lines":[]})", "ok"},
      {kHead + R"("kind":"done","outcome":"cancelled","by":")" + msgtest::hex(1) + R"("})", "ok"},
      {kHead + R"("kind":"done"})", "missing field `outcome`"},
      {kHead + R"("kind":"done","outcome":4,"reason":"r"})", "ok"},
      {kHead + R"("kind":"done","outcome":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {kHead + R"("kind":"heartbeat","state":"running","seq_high":7})", "ok"},
      {kHead + R"("kind":"heartbeat","state":0,"seq_high":7})", "invalid type: integer `0`, expected string or map"},
      {R"([["jb-1",1,2]])", "invalid type: sequence, expected struct BenchEvent"},
  };
  // Errors that come this way carry no position, unlike those of from_text below.
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<BenchEvent>(c.text)), c.want) << c.text;

  // A journal line holds one object and white space; its errors carry their position.
  EXPECT_EQ(outcome(BenchEvent::from_text(kHead + R"("kind":"queued","position":1} x)")),
            "trailing characters at line 1 column 63");
  // The missing kind is reported at the closing brace, the 32nd character, since until then it
  // could still have come. In the check before this one the object ends at column 61, a space
  // follows, and the x stands at column 63.
  EXPECT_EQ(outcome(BenchEvent::from_text(R"({"job":"jb-1","seq":1,"at_ms":2})")),
            "missing field `kind` at line 1 column 32");
}

// An outcome reads from an object, with the tag and members found by name, or from an array, with
// the tag first and the members behind it in declared order.
TEST(Outcome, ReadingRules) {
  const std::string hex = msgtest::hex(0xab);
  const std::string outcomes = "expected one of `completed`, `failed`, `timed_out`, `cancelled`, `orphaned`";
  struct Case {
    std::string text;
    std::string want;
  };
  // Lengths in the array errors leave out the tag: ["completed",0] has length 1 against 4 members.
  // Optional members may be absent from the object, but the array for completed must give them as
  // null. Members of another outcome are skipped unchecked, so orphaned takes an exit_code of "x".
  // The exit code is an i32, and 2147483648 is one past its largest value. The node id that begins
  // with z still has 64 characters, so it is the digit check that fails and not the length.
  const std::vector<Case> cases = {
      {R"({"outcome":"completed","exit_code":0})", "ok"},
      {R"({"exit_code":-1,"outcome":"completed","verdict":null})", "ok"},
      {R"({"outcome":"completed","exit_code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"outcome":"completed","exit_code":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"outcome":"completed","exit_code":"0"})", "invalid type: string \"0\", expected i32"},
      {R"({"outcome":"completed","exit_code":0,"verdict":{}})", "missing field `kind`"},
      {R"({"outcome":"completed","exit_code":0,"verdict":"pass"})",
       "invalid type: string \"pass\", expected struct Verdict"},
      {R"({"outcome":"Completed","exit_code":0})", "unknown variant `Completed`, " + outcomes},
      {R"({"outcome":"completed","outcome":"completed","exit_code":0})", "duplicate field `outcome`"},
      {R"({"exit_code":0})", "missing field `outcome`"},
      {R"({"outcome":"orphaned","reason":"gone","exit_code":"x"})", "ok"},
      {R"({"outcome":"failed","stage":"building"})", "missing field `reason`"},
      {R"({"outcome":"failed","stage":"Building","reason":"x"})",
       "unknown variant `Building`, expected one of `queued`, `preparing`, `building`, `running`, `collecting`, `done`"},
      {R"({"outcome":"failed","stage":"building","reason":"x"})", "ok"},
      {R"({"outcome":"timed_out","stage":"running","after_s":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"outcome":"cancelled","by":")" + hex.substr(1) + "\"}", "a node id is 64 hex characters, got 63"},
      {R"({"outcome":"cancelled","by":"z)" + hex.substr(1) + "\"}", "a node id is hexadecimal; byte 0 is not"},
      {R"(["failed","running","no gate record"])", "ok"},
      {R"(["completed",0])", "invalid length 1, expected struct variant Outcome::Completed with 4 elements"},
      {R"(["completed",0,null,null,null])", "ok"},
      {R"(["cancelled",")" + hex + R"(",1])", "invalid length 2, expected 1 element in sequence"},
      {"[]", "missing field `outcome`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Outcome"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<Outcome>(c.text)), c.want) << c.text;

  // Absent and null optional members are the same outcome, written back with nulls.
  auto bare = nested<Outcome>(R"({"outcome":"completed","exit_code":0})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, Outcome{Outcome::Completed{0}});
  // The three optional members are written even when empty, so an outcome read from the short form
  // comes back longer.
  EXPECT_EQ(written(*bare), R"({"outcome":"completed","exit_code":0,"verdict":null,"record":null,"signature":null})");
  std::string upper = hex;
  // std::toupper needs an int in the range of unsigned char, hence the cast; a negative char would
  // be undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto cancelled = nested<Outcome>(R"({"outcome":"cancelled","by":")" + upper + "\"}");
  ASSERT_TRUE(cancelled.ok());
  // The case of the input is not kept, so an id given in capitals and one given in small letters
  // are written alike.
  EXPECT_EQ(written(*cancelled), R"({"outcome":"cancelled","by":")" + hex + "\"}");
  // A stored record names the outcome; a number is no name there.
  EXPECT_EQ(outcome(Outcome::from_text(R"({"outcome":"orphaned","reason":"r"})")), "ok");
  // The same number is accepted inside a done event, where 4 is orphaned. Here it is refused at
  // column 12, the digit itself.
  EXPECT_EQ(outcome(Outcome::from_text(R"({"outcome":4,"reason":"r"})")),
            "invalid type: integer `4`, expected variant identifier at line 1 column 12");
}

TEST(Outcome, TextForms) {
  const auto by = msgtest::node(0xab);
  using S = msg::bench::JobState;
  struct Case {
    Outcome o;
    std::string line;
    // Empty means that the debug form is not compared for that row.
    std::string debug;
    // What passed() must return. In these rows it is true just for a Pass verdict with exit code 0
    // or -1; a Pass with exit code 2 or 137 is false.
    bool passed;
  };
  // An exit code above 128 is taken as 128 plus a signal number: 137 is signal 9, shown as
  // SIGKILL, 143 is signal 15, shown as SIGTERM, and 138 is signal 10, shown by number. The line
  // for a completed run ends with the record's path or "no record" and leaves the signature out,
  // which the debug form does show. A node id is shortened to 16 of its 64 digits, in four groups.
  const std::vector<Case> cases = {
      {{Outcome::Completed{0, Verdict{VerdictKind::Pass, "ok"}, std::nullopt, std::nullopt}}, "exit 0, Pass: ok, no record",
       R"(Completed { exit_code: 0, verdict: Some(Verdict { kind: Pass, text: "ok" }), record: None, signature: None })",
       true},
      // A pass line from a run that then failed is no pass, and reads as a failure before the
      // gate's words; an unknown status (-1) leaves the verdict to decide.
      {{Outcome::Completed{2, Verdict{VerdictKind::Pass, "ok"}, "r", std::nullopt}},
       "run failed: exit status 2; the gate said Pass: ok, record r", "", false},
      {{Outcome::Completed{128 + 9, Verdict{VerdictKind::Pass, "ok"}, std::nullopt, std::nullopt}},
       "run failed: killed by SIGKILL (signal 9); the gate said Pass: ok, no record", "", false},
      {{Outcome::Completed{128 + 15, std::nullopt, std::nullopt, std::nullopt}},
       "run failed: killed by SIGTERM (signal 15), no verdict, no record", "", false},
      // A number platforms give different names goes unnamed.
      {{Outcome::Completed{128 + 10, std::nullopt, std::nullopt, std::nullopt}},
       "run failed: killed by signal 10, no verdict, no record", "", false},
      {{Outcome::Completed{-1, Verdict{VerdictKind::Pass, "ok"}, std::nullopt, std::nullopt}},
       "exit -1, Pass: ok, no record", "", true},
      {{Outcome::Completed{-1, std::nullopt, std::nullopt, std::nullopt}},
       "run failed: exit status unknown, no verdict, no record", "", false},
      {{Outcome::Completed{3, std::nullopt, "gate/r.json", "gate/r.json.sig"}},
       "run failed: exit status 3, no verdict, record gate/r.json",
       R"(Completed { exit_code: 3, verdict: None, record: Some("gate/r.json"), signature: Some("gate/r.json.sig") })",
       false},
      {{Outcome::Completed{0, Verdict{VerdictKind::Fail, "slow"}, std::nullopt, std::nullopt}},
       "run failed: the gate said Fail: slow, no record", "", false},
      {{Outcome::Completed{0, Verdict{VerdictKind::Info, "n"}, "r", std::nullopt}},
       "run failed: the gate said Info: n, record r",
       R"(Completed { exit_code: 0, verdict: Some(Verdict { kind: Info, text: "n" }), record: Some("r"), signature: None })",
       false},
      {{Outcome::Failed{S::Building, "cargo \"failed\""}}, "failed while Building: cargo \"failed\"",
       R"(Failed { stage: Building, reason: "cargo \"failed\"" })", false},
      {{Outcome::TimedOut{S::Running, 10800}}, "timed out while Running after 10800 s",
       "TimedOut { stage: Running, after_s: 10800 }", false},
      {{Outcome::Cancelled{by}}, "cancelled by abab-abab-abab-abab", "", false},
      {{Outcome::Orphaned{"the agent restarted mid-job"}}, "orphaned: the agent restarted mid-job",
       R"(Orphaned { reason: "the agent restarted mid-job" })", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.o), c.line);
    std::string debug;
    c.o.fmt(debug);
    if (!c.debug.empty()) {
      EXPECT_EQ(debug, c.debug);
    }
    EXPECT_EQ(passed(c.o), c.passed) << c.line;
  }
  EXPECT_EQ(to_string(Verdict{VerdictKind::Fail, "slow"}), "Fail: slow");
  EXPECT_EQ(listing_name(ArtifactKind::Record), "record");
  EXPECT_EQ(listing_name(ArtifactKind::Signature), "signature");
  // The listing name has no underscore, while the JSON name is run_log and its reader refuses
  // runlog, so the two cannot stand in for each other.
  EXPECT_EQ(listing_name(ArtifactKind::RunLog), "runlog");
  EXPECT_EQ(listing_name(ArtifactKind::Extra), "extra");
}

TEST(VerdictAndArtifact, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An array must hold the two members in order, no fewer and no more. The kind of a verdict reads
  // from a string or from a map with a single key, but not from a number, unlike the kind of an
  // event.
  const std::vector<Case> verdicts = {
      {R"({"text":"x","kind":"info","extra":1})", "ok"},
      {R"({"kind":{"pass":null},"text":""})", "ok"},
      {R"({"kind":"PASS","text":""})", "unknown variant `PASS`, expected one of `pass`, `fail`, `info`"},
      {R"({"kind":0,"text":""})", "invalid type: integer `0`, expected string or map"},
      {R"({"kind":"pass","kind":"pass","text":""})", "duplicate field `kind`"},
      {R"({"kind":"pass"})", "missing field `text`"},
      {R"(["pass","x"])", "ok"},
      {R"(["pass"])", "invalid length 1, expected struct Verdict with 2 elements"},
      {R"(["pass","x",1])", "invalid length 3, expected 2 elements in sequence"},
      {"null", "invalid type: null, expected struct Verdict"},
  };
  for (const auto& c : verdicts) EXPECT_EQ(value_err<Verdict>(c.text), c.want) << c.text;

  // Reading checks presence and type, not meaning: relative_path may be ../x and sha256 may be
  // empty. The bytes member takes values up to the largest u64, 18446744073709551615, and refuses
  // -1.
  const std::vector<Case> artifacts = {
      {R"({"name":"r","relative_path":"../x","bytes":0,"sha256":"","kind":"record","more":[]})", "ok"},
      {R"({"name":"r","relative_path":"r","bytes":0,"kind":"record"})", "missing field `sha256`"},
      {R"({"name":"r","relative_path":"r","bytes":0,"sha256":"","kind":"runlog"})",
       "unknown variant `runlog`, expected one of `record`, `signature`, `run_log`, `extra`"},
      {R"({"name":"r","relative_path":"r","bytes":-1,"sha256":"","kind":"extra"})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["r","r",18446744073709551615,"","signature"])", "ok"},
      {R"(["r","r",1,""])", "invalid length 4, expected struct ArtifactMeta with 5 elements"},
      {R"("r")", "invalid type: string \"r\", expected struct ArtifactMeta"},
  };
  for (const auto& c : artifacts) {
    // This reader takes a parsed value instead of text, so parsing is a step of its own that must
    // succeed before the value is dereferenced.
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(outcome(artifact_meta_from_content(*v)), c.want) << c.text;
  }
}

// Reads back what a stream received.
std::string contents(std::FILE* f) {
  // The stream was last written to, and C requires a flush or a repositioning before it may be
  // read. The rewind then makes the read begin at the first byte.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  // fread returns how many bytes it got, so a short last block is appended at its true length; 0,
  // at the end of the file or on an error, ends the loop.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

TEST(BenchEvent, PrintsOneJsonLine) {
  // Large enough that the writer hands it on in several pieces.
  std::vector<std::string> lines(3000, "output line \"quoted\"");
  BenchEvent big{jid("jb-1"), 9, 10, {EventKind::Log{LogStream::Run, lines}}};
  BenchEvent small = event(EventKind::Queued{1});
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(print_json_line(f, small).ok());
  ASSERT_TRUE(print_json_line(f, big).ok());
  // The expected text is itself made by written, so this fixes the framing, one line feed behind
  // each object and nothing between them; the JSON is fixed by the tables above.
  EXPECT_EQ(contents(f), written(small) + "\n" + written(big) + "\n");
  std::fclose(f);

  // A stream that cannot take the line reports the failure: line-buffered, as standard
  // output is, the line feed pushes the line out.
  std::FILE* full = std::fopen("/dev/full", "w");
  // /dev/full is a Linux device on which writes fail for lack of space. Where it does not exist
  // the open fails and the test stops here.
  ASSERT_NE(full, nullptr);
  // setvbuf has to come before the first write. With full buffering the short line could stay in
  // the buffer, and the failure would appear only at a later flush or at the close.
  std::setvbuf(full, nullptr, _IOLBF, 0);
  auto r = print_json_line(full, small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::no_space_on_device);
  std::fclose(full);
}

}  // namespace
