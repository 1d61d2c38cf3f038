/*
 * Fixes the JSON text of peer frames in both directions: what each variant is written as, which
 * looser forms are read, and the exact error text for what is refused. Sample values are paired
 * with hand-written JSON, and tables of cases run through PeerFrame::serialize and
 * PeerFrame::deserialize. The round-trip table follows the index order of the frame's variant, so
 * a row's number is also its expected index. Refusals fall into two tables: faults in the envelope
 * end with a line and column, faults in a variant's fields do not.
 */
#include "protocol/peer/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "msg_support.hpp"

namespace {

using peer::wire::PeerFrame;
using msg::bench::BenchRep;
using msg::bench::BenchReq;
using msg::bench::JobState;
using msg::bench_event::BenchEvent;
using msg::bench_event::EventKind;
using msg::control::ControlRep;
using msg::control::ControlReq;
using benchtest::jid;
using namespace msgtest;

using F = PeerFrame;

// Sample shared by the preview_rank and prepare cases. The settings cover an integer, a float and
// a string, and are inserted out of order on purpose: they must be written as B, a, b, since an
// upper-case letter sorts before the lower-case ones by byte value.
cluster::RankAssignment assignment() {
  msg::Settings s;
  s["b"] = sv(std::int64_t{1});
  s["a"] = sv(0.5);
  s["B"] = sv("x");
  return {node(0xab), 1, 2, "10.0.0.1", 29500, "qwen3", std::string(64, 'c'), s};
}

// The text assignment() must be written as, composed by hand so that the writer is not checked
// against itself. Change the two together; the refusal cases for prepare also embed this text as a
// well-formed assignment.
std::string assignment_json() {
  return R"({"node":")" + hex(0xab) + R"(","rank":1,"world_size":2,"master_addr":"10.0.0.1","master_port":29500,)" +
         R"("recipe":"qwen3","recipe_hash":")" + std::string(64, 'c') + R"(","settings":{"B":"x","a":0.5,"b":1}})";
}

// Sets one metric, one flag and the uptime and leaves the rest at their defaults, so that the
// expected text also fixes how unset values are written.
fleet::node::NodeVitals vitals() {
  fleet::node::NodeVitals v;
  v.accelerator_util = fleet::node::Metric::from(42.0);
  v.docker_ok = true;
  v.agent_uptime_s = 7;
  return v;
}

// Must match vitals() field by field. An unset metric is still written, as an object with the
// state unsupported, while the unset sm_clock_healthy_mhz is a plain null. The reading keeps its
// decimal point, 42.0, because it is a double.
const std::string kVitalsJson =
    R"({"accelerator_util":{"state":"reading","value":42.0},"sm_clock_mhz":{"state":"unsupported"},)"
    R"("sm_clock_healthy_mhz":null,"temperature_c":{"state":"unsupported"},"power_w":{"state":"unsupported"},)"
    R"("memory_used_frac":{"state":"unsupported"},"memory_total_bytes":{"state":"unsupported"},)"
    R"("disk_free_bytes":{"state":"unsupported"},"docker_ok":true,"agent_uptime_s":7})";

// Starts from an empty string because serialize appends; the result is then the frame's text
// alone.
std::string serialized(const PeerFrame& f) {
  std::string out;
  f.serialize(out);
  return out;
}

// Reduces a read to one string, "ok" or the error text. The frame itself is dropped, so a test
// that cares about the values read must call deserialize directly.
std::string read(std::string_view text) { return outcome(PeerFrame::deserialize(text)); }

// One variant as a value and as the only text it may be written as.
struct RoundTrip {
  // A function and not a frame, because the table is built from a braced list, which copies its
  // elements: a std::function can be copied, while a frame built around a std::unique_ptr may not
  // be. Each call gives a fresh frame.
  std::function<PeerFrame()> make;
  std::string json;
};

// One row for each alternative of the frame's variant, in the variant's index order. A new
// alternative needs its row at the matching place, since the round-trip test compares row numbers
// with indices, and its tag at the same place in kTags.
std::vector<RoundTrip> every_variant() {
  // The hello row captures this and the vouched peer by value. Its function is called after
  // every_variant has returned, when references to these locals would dangle.
  fleet::NodeAddress addr{"eth0", "10.0.0.2", 24, fleet::LinkClass::Ethernet, 10000, false};
  fleet::vouch::VouchedPeer vouched{node(2), fleet::DisplayName("b"), true, "GB10", "linux", {}, fleet::LinkClass::Roce,
                                    true, std::nullopt, std::nullopt};
  // The absent vitals and their age are written as null and the empty address list as [], so no
  // key is left out.
  const std::string vouched_json = R"({"node":")" + hex(2) +
                                   R"(","name":"b","can_launch":true,"accelerator":"GB10","os":"linux","addresses":[],)"
                                   R"("link":"roce","reachable":true,"vitals":null,"vitals_age_s":null})";
  return {
      {[=] { return F{F::Hello{1, "box", true, "GB10", "linux", {addr}, 3, std::vector{vouched}}}; },
       R"({"type":"hello","version":1,"name":"box","can_launch":true,"accelerator":"GB10","os":"linux",)"
       R"("addresses":[{"iface":"eth0","addr":"10.0.0.2","prefix_len":24,"class":"ethernet","speed_mbps":10000,)"
       R"("rdma":false}],"version_max":3,"vouched":[)" + vouched_json + "]}"},
      {[] { return F{F::PairStart{"00ff"}}; }, R"({"type":"pair_start","message":"00ff"})"},
      {[] { return F{F::PairAnswer{"ab"}}; }, R"({"type":"pair_answer","message":"ab"})"},
      {[] { return F{F::PairConfirm{std::string(64, 'e')}}; },
       R"({"type":"pair_confirm","mac":")" + std::string(64, 'e') + "\"}"},
      {[] { return F{F::PairRefused{"key confirmation failed"}}; },
       R"({"type":"pair_refused","reason":"key confirmation failed"})"},
      {[] { return F{F::PairAccepted{std::string(64, '1')}}; },
       R"({"type":"pair_accepted","public_key":")" + std::string(64, '1') + "\"}"},
      {[] { return F{F::PreviewRank{std::make_unique<cluster::RankAssignment>(assignment())}}; },
       R"({"type":"preview_rank","assignment":)" + assignment_json() + "}"},
      {[] { return F{F::RankPreviewed{"docker run x", {}}}; },
       R"({"type":"rank_previewed","command":"docker run x","unmapped":[]})"},
      {[] { return F{F::RankRefused{"no: because"}}; }, R"({"type":"rank_refused","reason":"no: because"})"},
      {[] { return F{F::Prepare{std::make_unique<cluster::RankAssignment>(assignment()), "e1"}}; },
       R"({"type":"prepare","assignment":)" + assignment_json() + R"(,"epoch":"e1"})"},
      {[] { return F{F::Prepared{"e1", {cluster::PrepareReply::Refused{"busy"}}}}; },
       R"({"type":"prepared","epoch":"e1","reply":{"result":"refused","reason":"busy"}})"},
      {[] { return F{F::Commit{""}}; }, R"({"type":"commit","epoch":""})"},
      {[] { return F{F::Committed{"e1", "corvane-r1"}}; }, R"({"type":"committed","epoch":"e1","container":"corvane-r1"})"},
      {[] { return F{F::Aborted{"e1"}}; }, R"({"type":"aborted","epoch":"e1"})"},
      {[] { return F{F::Abort{"e1"}}; }, R"({"type":"abort","epoch":"e1"})"},
      {[] { return F{F::IsRankAlive{"c"}}; }, R"({"type":"is_rank_alive","container":"c"})"},
      {[] { return F{F::RankLiveness{"c", true}}; }, R"({"type":"rank_liveness","container":"c","running":true})"},
      {[] { return F{F::StopRank{""}}; }, R"({"type":"stop_rank","container":""})"},
      {[] { return F{F::RankStopped{"c"}}; }, R"({"type":"rank_stopped","container":"c"})"},
      {[] { return F{F::Vitals{vitals()}}; }, R"({"type":"vitals","vitals":)" + kVitalsJson + "}"},
      {[] { return F{F::ControlTo{node(0xcd), {ControlReq::Stop{rid("a")}}}}; },
       R"({"type":"control_to","node":")" + hex(0xcd) + R"(","req":{"type":"stop","recipe":"a"}})"},
      {[] { return F{F::Control{{ControlReq::Status{}}}}; }, R"({"type":"control","req":{"type":"status"}})"},
      {[] { return F{F::ControlReply{{ControlRep::Stopped{rid("a")}}}}; },
       R"({"type":"control_reply","rep":{"type":"stopped","recipe":"a"}})"},
      {[] { return F{F::Bench{{BenchReq::Attach{jid("jb-1"), 42}}}}; },
       R"({"type":"bench","req":{"type":"attach","job":"jb-1","from_seq":42}})"},
      {[] { return F{F::BenchReply{{BenchRep::Cancelled{jid("jb-1"), JobState::Done}}}}; },
       R"({"type":"bench_reply","rep":{"type":"cancelled","job":"jb-1","state":"done"}})"},
      {[] { return F{F::BenchEvent{BenchEvent{jid("jb-1"), 3, 9, {EventKind::Queued{2}}}}}; },
       R"({"type":"bench_event","event":{"job":"jb-1","seq":3,"at_ms":9,"kind":"queued","position":2}})"},
  };
}

// Takes each row through four checks: its place in the variant, the exact text written, the value
// read back from that text, and the lookup from tag to index.
TEST(PeerFrame, WritesEveryVariantTagFirstAndReadsItBack) {
  const auto cases = every_variant();
  // Ties the table to the number of variants, so that one added without a row fails here.
  ASSERT_EQ(cases.size(), peer::wire::kVariants);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PeerFrame f = cases[i].make();
    // Together with the count above, this shows that the rows cover every alternative once. It
    // stops the test on a mismatch, because one misplaced row would shift those after it.
    ASSERT_EQ(f.v.index(), i);
    // The closing quote belongs to the prefix: without it the tag commit would also match text
    // that begins with committed.
    const std::string tag = R"({"type":")" + std::string(peer::wire::tag_of(f)) + "\"";
    EXPECT_EQ(serialized(f), cases[i].json);
    // rfind with position 0 can match only at the very start, so this is a starts-with test. It
    // holds the expected text itself to the rule that the tag comes first.
    EXPECT_EQ(cases[i].json.rfind(tag, 0), 0u) << cases[i].json;
    auto back = PeerFrame::deserialize(cases[i].json);
    // Must stop the test on failure, as the next check dereferences the result.
    ASSERT_TRUE(back.ok()) << cases[i].json << ": " << json::to_string(back.error());
    // For preview_rank and prepare the two frames hold separately allocated assignments, so
    // equality has to compare what the pointers lead to and not the pointers.
    EXPECT_EQ(*back, f) << cases[i].json;
    EXPECT_EQ(peer::wire::peer_frame_variant_from_str(peer::wire::tag_of(f)).value(), i);
  }
}

// Text already in the buffer must survive, so a caller can build up several pieces in one string;
// helpers that want the frame alone start from an empty one.
TEST(PeerFrame, SerializeAppendsToTheCallersBuffer) {
  std::string out = "xy";
  F{F::Commit{"e"}}.serialize(out);
  EXPECT_EQ(out, R"(xy{"type":"commit","epoch":"e"})");
}

// Reading is looser than writing: each text here differs from the written form, or tries a value
// the round trip does not, and must still give the wanted frame.
TEST(PeerFrame, ReadsTheEnvelopeInEveryAcceptedForm) {
  struct Case {
    std::string text;
    // A function for the same reason as in RoundTrip: the braced list below copies its rows.
    std::function<PeerFrame()> want;
  };
  const std::vector<Case> cases = {
      {R"({"epoch":"e","type":"commit"})", [] { return F{F::Commit{"e"}}; }},
      {R"({"type":"commit","epoch":"e","container":"c","x":{"y":[1,null]}})", [] { return F{F::Commit{"e"}}; }},
      {R"({"type":"ab\u006frted","epoch":"e"})", [] { return F{F::Aborted{"e"}}; }},
      {R"({"type":"abort","ep\u006fch":"e"})", [] { return F{F::Abort{"e"}}; }},
      {R"(["pair_start","00"])", [] { return F{F::PairStart{"00"}}; }},
      {" {\"type\":\"commit\",\"epoch\":\"e\"} \n\t\r ", [] { return F{F::Commit{"e"}}; }},
      {R"({"container":"c","epoch":"e","type":"committed"})", [] { return F{F::Committed{"e", "c"}}; }},
      {R"(["rank_liveness","c",false])", [] { return F{F::RankLiveness{"c", false}}; }},
      // A hello with only its required fields takes the defaults; null stands for absence
      // only where the field may be absent.
      {R"({"type":"hello","version":1,"name":"n","can_launch":false,"accelerator":"a"})",
       [] { return F{F::Hello{1, "n", false, "a", "", {}, std::nullopt, std::nullopt}}; }},
      {R"({"type":"hello","version":1,"name":"n","can_launch":false,"accelerator":"a","version_max":null,"vouched":[]})",
       [] { return F{F::Hello{1, "n", false, "a", "", {}, std::nullopt, std::vector<fleet::vouch::VouchedPeer>{}}}; }},
      {R"(["hello",1,"n",true,"a"])", [] { return F{F::Hello{1, "n", true, "a", "", {}, std::nullopt, std::nullopt}}; }},
      {R"(["hello",1,"n",true,"a","os",[],4294967295])",
       [] { return F{F::Hello{1, "n", true, "a", "os", {}, 4294967295u, std::nullopt}}; }},
      // The name is taken unchanged: no cleaning, no length limit.
      {R"({"type":"hello","version":1,"name":"a\u0007)" + std::string(70, 'x') +
           R"(","can_launch":false,"accelerator":"a","later":{"field":1}})",
       [] { return F{F::Hello{1, "a\a" + std::string(70, 'x'), false, "a", "", {}, std::nullopt, std::nullopt}}; }},
      {R"({"type":"pair_confirm","mac":"not hex"})", [] { return F{F::PairConfirm{"not hex"}}; }},
      {R"({"type":"control_to","node":")" + std::string(64, 'C') + R"(","req":{"type":"status"}})",
       [] { return F{F::ControlTo{node(0xcc), {ControlReq::Status{}}}}; }},
      {R"(["control",{"type":"status"}])", [] { return F{F::Control{{ControlReq::Status{}}}}; }},
      {R"({"type":"bench_reply","req":1,"other":{"a":[]},"rep":{"type":"accepted","job":"jb-1","existing":true,)"
       R"("state":"running","position":0}})",
       [] { return F{F::BenchReply{{BenchRep::Accepted{jid("jb-1"), true, JobState::Running, 0}}}}; }},
      {R"(["bench",["status",null]])", [] { return F{F::Bench{{BenchReq::Status{}}}}; }},
      {R"({"type":"rank_refused","reason":"r","extra":true})", [] { return F{F::RankRefused{"r"}}; }},
      {R"({"type":"rank_previewed","command":"c","unmapped":["x","y"]})",
       [] { return F{F::RankPreviewed{"c", {"x", "y"}}}; }},
      {R"({"type":"prepared","epoch":"e","reply":{"result":"prepared","reason":"ignored"}})",
       [] { return F{F::Prepared{"e", {cluster::PrepareReply::Prepared{}}}}; }},
      {R"(["prepared","e",["refused","r"]])", [] { return F{F::Prepared{"e", {cluster::PrepareReply::Refused{"r"}}}}; }},
      {R"({"type":"prepared","epoch":"e","reply":{"result":1,"reason":"r"}})",
       [] { return F{F::Prepared{"e", {cluster::PrepareReply::Refused{"r"}}}}; }},
  };
  for (const auto& c : cases) {
    auto got = PeerFrame::deserialize(c.text);
    // Stops before the dereference below and names the text that was refused.
    ASSERT_TRUE(got.ok()) << c.text << ": " << json::to_string(got.error());
    EXPECT_EQ(*got, c.want()) << c.text;
  }
  // Written again, a hello read without its optional keys carries all eight.
  EXPECT_EQ(serialized(*PeerFrame::deserialize(cases[8].text)),
            R"({"type":"hello","version":1,"name":"n","can_launch":false,"accelerator":"a","os":"",)"
            R"("addresses":[],"version_max":null,"vouched":null})");
  // The id came in as 64 upper-case C and is written as lower-case cc 32 times: reading turns it
  // into bytes, so the original case is lost.
  EXPECT_EQ(serialized(*PeerFrame::deserialize(cases[14].text)),
            R"({"type":"control_to","node":")" + hex(0xcc) + R"(","req":{"type":"status"}})");
}

// The tail of the unknown-variant message. It lists the tags in the same order as every_variant,
// so a variant that is added, renamed or moved must be changed here too.
const std::string kTags =
    "expected one of `hello`, `pair_start`, `pair_answer`, `pair_confirm`, `pair_refused`, `pair_accepted`, "
    "`preview_rank`, `rank_previewed`, `rank_refused`, `prepare`, `prepared`, `commit`, `committed`, `aborted`, "
    "`abort`, `is_rank_alive`, `rank_liveness`, `stop_rank`, `rank_stopped`, `vitals`, `control_to`, `control`, "
    "`control_reply`, `bench`, `bench_reply`, `bench_event`";

// These faults are found while the JSON itself or the tag is being read, so the message ends with
// where the reader stood.
TEST(PeerFrame, RefusesTheEnvelopeWithItsPosition) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected internally tagged enum PeerFrame at line 1 column 1"},
      {"\"hello\"", "invalid type: string \"hello\", expected internally tagged enum PeerFrame at line 1 column 7"},
      {"null", "invalid type: null, expected internally tagged enum PeerFrame at line 1 column 4"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[1]", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"type":1,"epoch":"e"})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Commit","epoch":"e"})", "unknown variant `Commit`, " + kTags + " at line 1 column 16"},
      {R"({"type":"commi","epoch":"e"})", "unknown variant `commi`, " + kTags + " at line 1 column 15"},
      {R"({"type":"commit","type":"commit","epoch":"e"})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":"commit","epoch":"e"} {})", "trailing characters at line 1 column 31"},
      {R"({"type":"commit","epoch":"e"}x)", "trailing characters at line 1 column 30"},
      {R"({"type":"commit","epoch":"e")", "EOF while parsing an object at line 1 column 28"},
      {"{\n\"type\":\"commit\",\"epoch\":e}", "expected value at line 2 column 25"},
  };
  // EXPECT lets the loop go on, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

// Arrays and objects nested 127 deep, the frame's own object the first level.
TEST(PeerFrame, NestsAtMost127Levels) {
  // The frame's object is level 1, so levels - 1 arrays are added inside it: nested(127) has 126
  // opening brackets. They sit under a key that commit does not know, which shows that skipped
  // values count towards the limit too. The name hides msgtest::nested within this test.
  auto nested = [](int levels) {
    std::string inner;
    for (int i = 1; i < levels; ++i) inner += '[';
    for (int i = 1; i < levels; ++i) inner += ']';
    return R"({"type":"commit","epoch":"e","skip":)" + inner + "}";
  };
  EXPECT_EQ(read(nested(127)), "ok");
  // The text before the first bracket is 36 characters long, so the 127th bracket, which opens
  // level 128, is at column 37 + 126 = 163. The error comes at that bracket, before any closing
  // one is read.
  EXPECT_EQ(read(nested(128)), "recursion limit exceeded at line 1 column 163");
}

// The envelope is well formed in these cases and the fault lies in the fields of the chosen
// variant, so the text ends without a line and column. A position appearing here would mean the
// check had moved into the envelope's reader.
TEST(PeerFrame, RefusesAVariantsFieldsWithoutPosition) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A valid id of 64 hex digits, so that the rows using it fail for another reason.
  const std::string n = hex(0xab);
  // Fields are checked as they come: epoch 1 followed by a second epoch is reported as a wrong
  // type, not as a duplicate. Missing fields are looked for last, and the first in declared order
  // is named. Limits are tried just outside, such as 4294967296 for a u32, and the bad byte in a
  // node id is counted from 0. Array lengths leave out the tag, so ["commit"] has length 0, and a
  // bad element is reported before a short length, as with "zz". Unlike vitals and requests, a
  // bench event has no array form.
  const std::vector<Case> cases = {
      // Missing, duplicate and mistyped fields, first fault in document order.
      {R"({"type":"hello","name":"n","can_launch":true,"accelerator":"a"})", "missing field `version`"},
      {R"({"type":"hello","version":1,"accelerator":"a"})", "missing field `name`"},
      {R"({"type":"hello","version":-1,"name":"n","can_launch":true,"accelerator":"a"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"hello","version":4294967296,"name":"n","can_launch":true,"accelerator":"a"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello","version":1.5,"name":"n","can_launch":true,"accelerator":"a"})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"hello","version":1,"name":"n","can_launch":true,"accelerator":"a","os":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"hello","version":1,"name":"n","can_launch":true,"accelerator":"a","version_max":-3})",
       "invalid value: integer `-3`, expected u32"},
      {R"({"type":"pair_start"})", "missing field `message`"},
      {R"({"type":"pair_confirm"})", "missing field `mac`"},
      {R"({"type":"pair_refused"})", "missing field `reason`"},
      {R"({"type":"pair_accepted"})", "missing field `public_key`"},
      {R"({"type":"commit","epoch":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"commit","epoch":null})", "invalid type: null, expected a string"},
      {R"({"type":"commit","Epoch":"e"})", "missing field `epoch`"},
      {R"({"type":"committed"})", "missing field `epoch`"},
      {R"({"type":"committed","epoch":"e"})", "missing field `container`"},
      {R"({"type":"committed","epoch":"e","epoch":"e"})", "duplicate field `epoch`"},
      {R"({"type":"committed","epoch":1,"epoch":"e"})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"rank_liveness","container":"c"})", "missing field `running`"},
      {R"({"type":"rank_liveness","container":"c","running":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"rank_liveness","container":"c","running":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"rank_refused","reason":"a","reason":"a"})", "duplicate field `reason`"},
      {R"({"type":"rank_previewed","command":"c","unmapped":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"rank_previewed","command":"c","unmapped":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"rank_previewed","command":"c"})", "missing field `unmapped`"},
      {R"({"type":"prepare","assignment":)" + assignment_json() + "}", "missing field `epoch`"},
      {R"({"type":"prepare"})", "missing field `assignment`"},
      {R"({"type":"prepare","epoch":1,"assignment":)" + assignment_json() + "}",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"prepare","epoch":"e","assignment":"x"})",
       "invalid type: string \"x\", expected struct RankAssignment"},
      {R"({"type":"preview_rank","assignment":{"node":")" + n +
           R"(","rank":70000,"world_size":2,"master_addr":"a","master_port":1,"recipe":"r","recipe_hash":"h","settings":{}}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"prepared","epoch":"e"})", "missing field `reply`"},
      {R"({"type":"prepared","epoch":"e","reply":{"result":"refused"}})", "missing field `reason`"},
      {R"({"type":"vitals"})", "missing field `vitals`"},
      {R"({"type":"vitals","vitals":[]})",
       "invalid length 0, expected struct NodeVitals with 10 elements"},
      {R"({"type":"vitals","vitals":"v"})", "invalid type: string \"v\", expected struct NodeVitals"},
      {R"({"type":"control_to"})", "missing field `node`"},
      {R"({"type":"control_to","node":")" + n + "\"}", "missing field `req`"},
      {R"({"type":"control_to","req":{"type":"status"}})", "missing field `node`"},
      {R"({"type":"control_to","node":")" + std::string(63, 'a') + R"(","req":{"type":"status"}})",
       "a node id is 64 hex characters, got 63"},
      {R"({"type":"control_to","node":")" + std::string(10, 'a') + "g" + std::string(53, 'a') +
           R"(","req":{"type":"status"}})",
       "a node id is hexadecimal; byte 10 is not"},
      {R"({"type":"control_to","node":5,"req":{"type":"status"}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"control","req":{}})", "missing field `type`"},
      {R"({"type":"control","Req":{"type":"status"}})", "missing field `req`"},
      {R"({"type":"control","req":{"type":"status"},"req":{"type":"status"}})", "duplicate field `req`"},
      {R"({"type":"control","req":[]})", "missing field `type`"},
      {R"({"type":"control","req":null})", "invalid type: null, expected internally tagged enum ControlReq"},
      {R"({"type":"control_reply","rep":7})", "invalid type: integer `7`, expected internally tagged enum ControlRep"},
      {R"({"type":"bench","req":"x"})", "invalid type: string \"x\", expected internally tagged enum BenchReq"},
      {R"({"type":"bench_reply","rep":true})", "invalid type: boolean `true`, expected internally tagged enum BenchRep"},
      {R"({"type":"bench_event","event":[]})", "invalid type: sequence, expected struct BenchEvent"},
      {R"(["bench_event",[]])", "invalid type: sequence, expected struct BenchEvent"},
      // A malformed body fails with its own reader's text; the frame's tag does not serve it.
      {R"({"type":"bench","req":{}})", "missing field `type`"},
      {R"({"type":"bench","req":{"type":"cancel"}})", "missing field `job`"},
      {R"({"type":"bench","req":{"type":"attach","job":"jb-1","from_seq":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"bench_reply","rep":{"type":"cancelled","job":"jb-1","state":"gone"}})",
       "unknown variant `gone`, expected one of `queued`, `preparing`, `building`, `running`, `collecting`, `done`"},
      {R"({"type":"bench_event","event":{"job":"jb-1","seq":1,"at_ms":2}})", "missing field `kind`"},
      {R"({"type":"bench_event","event":{"job":"jb-1","seq":1,"at_ms":2,"kind":"queued"}})",
       "missing field `position`"},
      // The array form: too few elements name the variant, too many the sequence.
      {R"(["commit"])", "invalid length 0, expected struct variant PeerFrame::Commit with 1 element"},
      {R"(["commit","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["committed","e"])", "invalid length 1, expected struct variant PeerFrame::Committed with 2 elements"},
      {R"(["rank_liveness","c",true,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["hello",1,"n",true])", "invalid length 3, expected struct variant PeerFrame::Hello with 8 elements"},
      {R"(["hello",1,"n",true,"a","",[],null,null,1])", "invalid length 9, expected 8 elements in sequence"},
      {R"(["pair_accepted"])", "invalid length 0, expected struct variant PeerFrame::PairAccepted with 1 element"},
      {R"(["prepared","e",["prepared"],3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["control"])", "invalid length 0, expected struct variant PeerFrame::Control with 1 element"},
      {R"(["control_to",")" + n + "\"]", "invalid length 1, expected struct variant PeerFrame::ControlTo with 2 elements"},
      {R"(["control_to","zz"])", "a node id is 64 hex characters, got 2"},
      {R"(["control_to",")" + n + R"(",{"type":"status"},1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["bench",{"type":"status"},{"type":"status"}])", "invalid length 2, expected 1 element in sequence"},
  };
  // Only the message is compared, since a refused text yields no frame.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

}  // namespace
