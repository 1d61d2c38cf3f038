/*
 * Fixes the JSON that bench requests, replies, refusals, job states and job summaries are written
 * as, the errors their readers give, and their debug forms. Requests, replies and refusals each
 * have one table that goes from value to text and back, and another that feeds the reader good and
 * faulty text and compares the exact message. In a request or reply the type member picks the
 * variant and the remaining members, or array elements, fill it; a refusal does the same with
 * code. Texts are compared whole, so new names, another member order or other error wording must
 * be followed here.
 */
#include "protocol/msg/bench_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "json_support.hpp"
#include "msg_support.hpp"

namespace {

using namespace msg::bench;
using benchtest::jid;
using benchtest::kSha;
using jsontest::value_err;
using msgtest::nested;
using msgtest::outcome;
using msgtest::written;

// fmt writes into a string it is given; this overload and the next turn that into a value that can
// be compared in one expression.
std::string debug_of(const BenchReq& r) {
  std::string out;
  r.fmt(out);
  return out;
}
std::string debug_of(const BenchRep& r) {
  std::string out;
  r.fmt(out);
  return out;
}

TEST(BenchReq, WritesEveryVariantAndReadsItBack) {
  // Sets every optional member, with the values in the order in which Submit declares them. The
  // params are given as b, a, B but expected as B, a, b, because the map sorts by byte value and
  // capitals come before small letters. The results of parse are dereferenced unchecked, so these
  // literals have to be valid.
  BenchReq::Submit full{*JobKey::parse("k.1"), benchtest::sha(), *GateId::parse("decode-floor"),
                        {{"b", "3"}, {"a", "2"}, {"B", "1"}}, "ckpt", "gb10", 60u, "a \"note\""};
  // Gives just the three required members. The others stay empty and must still be written, params
  // as {} and the rest as null.
  BenchReq::Submit bare{*JobKey::parse("k"), benchtest::sha(), *GateId::parse("g")};
  struct Case {
    BenchReq req;
    std::string json;
    std::string debug;
  };
  // A variant without members writes its type alone, and its debug form is the bare name. The
  // from_seq of 18446744073709551615 is the largest u64 and must come out with every digit. The
  // artifact name is plain text to the writer and the reader, so ../child.log passes through
  // unchanged.
  const std::vector<Case> cases = {
      {{BenchReq::NodeInfo{}}, R"({"type":"node_info"})", "NodeInfo"},
      {{full},
       R"({"type":"submit","job_key":"k.1","sha":")" + kSha +
           R"(","gate":"decode-floor","params":{"B":"1","a":"2","b":"3"},"checkpoint":"ckpt","hardware":"gb10",)"
           R"("max_run_s":60,"note":"a \"note\""})",
       R"(Submit { job_key: JobKey("k.1"), sha: Sha(")" + kSha +
           R"("), gate: GateId("decode-floor"), params: {"B": "1", "a": "2", "b": "3"}, checkpoint: Some("ckpt"), )"
           R"(hardware: Some("gb10"), max_run_s: Some(60), note: Some("a \"note\"") })"},
      {{bare},
       R"({"type":"submit","job_key":"k","sha":")" + kSha +
           R"(","gate":"g","params":{},"checkpoint":null,"hardware":null,"max_run_s":null,"note":null})",
       R"(Submit { job_key: JobKey("k"), sha: Sha(")" + kSha +
           R"("), gate: GateId("g"), params: {}, checkpoint: None, hardware: None, max_run_s: None, note: None })"},
      {{BenchReq::Status{}}, R"({"type":"status","job":null})", "Status { job: None }"},
      {{BenchReq::Status{jid("jb-1")}}, R"({"type":"status","job":"jb-1"})", R"(Status { job: Some(JobId("jb-1")) })"},
      {{BenchReq::Cancel{jid("jb-1")}}, R"({"type":"cancel","job":"jb-1"})", R"(Cancel { job: JobId("jb-1") })"},
      {{BenchReq::Attach{jid("jb-1"), 18446744073709551615u}},
       R"({"type":"attach","job":"jb-1","from_seq":18446744073709551615})",
       R"(Attach { job: JobId("jb-1"), from_seq: 18446744073709551615 })"},
      {{BenchReq::ArtifactList{jid("jb-1")}}, R"({"type":"artifact_list","job":"jb-1"})",
       R"(ArtifactList { job: JobId("jb-1") })"},
      {{BenchReq::ArtifactChunk{jid("jb-1"), "../child.log", 0, 524288}},
       R"({"type":"artifact_chunk","job":"jb-1","name":"../child.log","offset":0,"len":524288})",
       R"(ArtifactChunk { job: JobId("jb-1"), name: "../child.log", offset: 0, len: 524288 })"},
  };
  // Both directions are needed: a writer and a reader that shared a misspelt name would still
  // agree with each other, but not with the text in the row.
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.req), c.json);
    EXPECT_EQ(debug_of(c.req), c.debug);
    auto back = nested<BenchReq>(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << json::to_string(back.error());
    EXPECT_EQ(*back, c.req) << c.json;
  }
}

TEST(BenchReq, ReadingRules) {
  const std::string sha = "\"" + kSha + "\"";
  // Left without its closing brace so that a row can add members first. With the brace alone it is
  // already a complete submit.
  const std::string submit = R"({"type":"submit","job_key":"k","sha":)" + sha + R"(,"gate":"g")";
  // Has the required forty digits, but with capitals A to F, so the case alone makes it fail.
  const std::string upper_sha = "\"0123456789ABCDEF0123456789abcdef01234567\"";
  std::string many;
  // Builds 33 members, "-k0":"v" to "-k32":"v", with a comma before each one but the first. The
  // row that uses them wants ok, so the leading hyphen that a job id refuses is accepted in a
  // parameter name, and 33 entries are not too many.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + ("\"-k" + std::to_string(i) + "\":\"v\"");
  struct Case {
    std::string text;
    std::string want;
  };
  // A type may be given as its index: 4 is attach, and 7 is one past the end. Lengths in the array
  // errors leave out the type. Trailing optional members may be dropped from an array: ["status"]
  // is enough, and submit may stop after params although it has 8 members. Stopping before the
  // gate, at length 2, is an error, and so is a surplus element, such as 3 for the 2 of attach. An
  // extra member of an object is skipped instead.
  const std::vector<Case> cases = {
      {R"({"type":"node_info","extra":1})", "ok"},
      {R"(["node_info"])", "ok"},
      {R"(["node_info",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `node_info`, `submit`, `status`, `cancel`, `attach`, "
       "`artifact_list`, `artifact_chunk`"},
      {R"({"job":"jb-1"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"cancel","type":"cancel","job":"jb-1"})", "duplicate field `type`"},
      {R"({"type":4,"job":"jb-1","from_seq":1})", "ok"},
      {R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {submit + "}", "ok"},
      {submit + R"(,"params":{}})", "ok"},
      {submit + R"(,"params":{)" + many + "}}", "ok"},
      {submit + R"(,"params":null})", "invalid type: null, expected a map"},
      {submit + R"(,"params":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {submit + R"(,"params":{"a":true}})", "invalid type: boolean `true`, expected a string"},
      {submit + R"(,"checkpoint":null,"checkpoint":"c"})", "duplicate field `checkpoint`"},
      {submit + R"(,"max_run_s":4294967295})", "ok"},
      {submit + R"(,"max_run_s":null})", "ok"},
      {submit + R"(,"max_run_s":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {submit + R"(,"max_run_s":-1})", "invalid value: integer `-1`, expected u32"},
      {submit + R"(,"max_run_s":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {submit + R"(,"nested":{"a":[1,{}]}})", "ok"},
      {R"({"type":"submit","job_key":"a.b_c","sha":)" + sha + R"(,"gate":"a.b_c"})", "ok"},
      {R"({"type":"submit","job_key":"k","sha":)" + upper_sha + R"(,"gate":"g"})",
       "must be exactly 40 lowercase hex digits"},
      {R"({"type":"submit","job_key":"k","sha":")" + kSha.substr(1) + R"(","gate":"g"})",
       "must be exactly 40 lowercase hex digits"},
      {R"({"type":"submit","sha":)" + sha + R"(,"gate":"g","job_key":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"submit","job_key":"k","gate":"g"})", "missing field `sha`"},
      {R"({"type":"status"})", "ok"},
      {R"({"type":"status","job":null})", "ok"},
      {R"({"type":"cancel","Job":"jb-1"})", "missing field `job`"},
      {R"({"type":"cancel","job":"a.b"})", "character '.' is not allowed"},
      {R"({"type":"cancel","job":"a_b"})", "character '_' is not allowed"},
      {R"({"type":"cancel","job":""})", "empty"},
      {R"({"type":"cancel","job":"-x"})", "must not start with `-`"},
      {R"({"type":"cancel","job":")" + std::string(65, 'j') + "\"}", "65 bytes, more than 64"},
      {R"({"type":"attach","job":"jb-1"})", "missing field `from_seq`"},
      {R"({"type":"attach","job":"jb-1","from_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"artifact_chunk","job":"jb-1","name":"x","offset":0,"len":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["attach","jb-1"])", "invalid length 1, expected struct variant BenchReq::Attach with 2 elements"},
      {R"(["attach","jb-1",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["status"])", "ok"},
      {R"(["status","jb-1","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["submit","k",)" + sha + R"(,"g",{}])", "ok"},
      {R"(["submit","k",)" + sha + R"(,"g",null])", "invalid type: null, expected a map"},
      {R"(["submit","k",)" + sha + "]", "invalid length 2, expected struct variant BenchReq::Submit with 8 elements"},
      {"5", "invalid type: integer `5`, expected internally tagged enum BenchReq"},
  };
  // A null is accepted for checkpoint or max_run_s but not for params, which must be a map of
  // strings. A checkpoint given twice is a duplicate even when the first is null. Job ids are
  // stricter than job keys and gates: a.b_c is a valid key and gate, while a dot or an underscore
  // is refused in a job id. The limit of an id is 64 bytes, and the row builds one of 65.
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<BenchReq>(c.text)), c.want) << c.text;

  // Absent or null optional members are none, params empty; a repeated parameter keeps the later value.
  auto bare = nested<BenchReq>(submit + R"(,"checkpoint":null,"params":{"a":"1","a":"2"}})");
  ASSERT_TRUE(bare.ok());
  // std::get throws if the request holds another variant, so this line also checks that a submit
  // was read.
  const auto& s = std::get<BenchReq::Submit>(bare->v);
  // A repeat is an error for members of the message itself, such as type or checkpoint, but not
  // for the keys inside params.
  EXPECT_EQ(s.params, (std::map<std::string, std::string>{{"a", "2"}}));
  // One member that is set makes the whole condition true, so the check fails unless all four are
  // empty.
  EXPECT_FALSE(s.checkpoint || s.hardware || s.max_run_s || s.note);
  auto status = nested<BenchReq>(R"(["status"])");
  ASSERT_TRUE(status.ok());
  // The array without elements leaves job empty, the same value as {"type":"status","job":null}.
  EXPECT_EQ(*status, BenchReq{BenchReq::Status{}});
}

TEST(BenchRep, WritesEveryVariantAndReadsItBack) {
  const std::string by = msgtest::hex(0xab);
  // Makes a new description at each call, because a reply takes ownership of it through a
  // unique_ptr.
  auto info = [] { return std::make_unique<msg::bench_node::BenchNodeInfo>(benchtest::bare_node()); };
  struct Case {
    // Holds a function that makes the reply, not the reply itself. The unique_ptr in NodeInfo
    // means that a reply cannot be copied, and a vector copies its elements out of an initializer
    // list.
    std::function<BenchRep()> rep;
    std::string json;
    std::string debug;  // empty: not checked here
  };
  // Empty lists and strings are still written, as [] and "". A refusal keeps an object of its own
  // with its own tag, code, beside the type of the reply.
  const std::vector<Case> cases = {
      {[&] { return BenchRep{BenchRep::NodeInfo{info()}}; },
       R"({"type":"node_info","info":)" + benchtest::bare_node_json() + "}", ""},
      {[] { return BenchRep{BenchRep::Accepted{jid("jb-1"), false, JobState::Queued, 1}}; },
       R"({"type":"accepted","job":"jb-1","existing":false,"state":"queued","position":1})",
       R"(Accepted { job: JobId("jb-1"), existing: false, state: Queued, position: 1 })"},
      {[] { return BenchRep{BenchRep::Status{}}; }, R"({"type":"status","jobs":[]})", "Status { jobs: [] }"},
      {[] { return BenchRep{BenchRep::Cancelled{jid("jb-1"), JobState::Done}}; },
       R"({"type":"cancelled","job":"jb-1","state":"done"})", R"(Cancelled { job: JobId("jb-1"), state: Done })"},
      {[] { return BenchRep{BenchRep::Artifacts{jid("jb-1"), {}}}; }, R"({"type":"artifacts","job":"jb-1","items":[]})",
       R"(Artifacts { job: JobId("jb-1"), items: [] })"},
      {[] { return BenchRep{BenchRep::Chunk{jid("jb-1"), "child.log", 524288, "", true}}; },
       R"({"type":"chunk","job":"jb-1","name":"child.log","offset":524288,"data_b64":"","eof":true})",
       R"(Chunk { job: JobId("jb-1"), name: "child.log", offset: 524288, data_b64: "", eof: true })"},
      {[] { return BenchRep{BenchRep::Refused{msgtest::node(0xab), {BenchRefusal::RateLimited{60}}}}; },
       R"({"type":"refused","by":")" + by + R"(","refusal":{"code":"rate_limited","retry_after_s":60}})", ""},
  };
  for (const auto& c : cases) {
    // Called once for a row, so that writing, debug form and comparison work on the same object.
    BenchRep rep = c.rep();
    EXPECT_EQ(written(rep), c.json);
    if (!c.debug.empty()) {
      EXPECT_EQ(debug_of(rep), c.debug);
    }
    auto back = nested<BenchRep>(c.json);
    ASSERT_TRUE(back.ok()) << c.json << ": " << json::to_string(back.error());
    // For node_info the reply that was read owns a different object from the one in rep, so == has
    // to compare what the pointers lead to and not the pointers.
    EXPECT_TRUE(*back == rep) << c.json;
  }
  // The description behind the pointer shows as itself; a node id as its bytes.
  std::string refused = debug_of(BenchRep{BenchRep::Refused{msgtest::node(1), {BenchRefusal::RateLimited{60}}}});
  // The first 27 characters reach as far as the second byte of the id. The rest of the byte list
  // is passed over, and the next line looks for the end of the text.
  EXPECT_EQ(refused.substr(0, 27), "Refused { by: NodeId([1, 1,");
  EXPECT_NE(refused.find("refusal: RateLimited { retry_after_s: 60 } }"), std::string::npos) << refused;
  // These 31 characters stop at the space behind the type name; the body of the description is not
  // compared here.
  EXPECT_EQ(debug_of(BenchRep{BenchRep::NodeInfo{info()}}).substr(0, 31), "NodeInfo { info: BenchNodeInfo ");
}

TEST(BenchRep, ReadingRules) {
  const std::string node = benchtest::bare_node_json();
  // This prefix and the next two stop just before the part under test: accepted lacks position,
  // cancelled lacks the value of state, and refused lacks the value of by. The row supplies it and
  // closes the object.
  const std::string accepted = R"({"type":"accepted","job":"jb-1","existing":false,"state":"queued")";
  const std::string cancelled = R"({"type":"cancelled","job":"jb-1","state":)";
  const std::string refused = R"({"type":"refused","refusal":{"code":"rate_limited","retry_after_s":1},"by":)";
  const std::string hex = msgtest::hex(0xab);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = hex;
  // Replaces one digit and keeps the length at 64, so the error must come from the digit check and
  // name byte 10, counted from 0.
  with_g[10] = 'g';
  struct Case {
    std::string text;
    std::string want;
  };
  // A job state reads from its name or from a map whose single key is that name, with null or {}
  // as the value. A map with no key or two keys, a value of 1, and the plain number 5 are refused.
  // The position is a u32 that takes 0 and 4294967295, but not 4294967296, 1.5 or the string "1".
  // The row with "!!" for data_b64 wants ok, so reading keeps that member as text and does not
  // test whether it decodes.
  const std::vector<Case> cases = {
      {R"({"type":"Accepted"})",
       "unknown variant `Accepted`, expected one of `node_info`, `accepted`, `status`, `cancelled`, `artifacts`, "
       "`chunk`, `refused`"},
      {R"({"type":"ACCEPTED"})",
       "unknown variant `ACCEPTED`, expected one of `node_info`, `accepted`, `status`, `cancelled`, `artifacts`, "
       "`chunk`, `refused`"},
      {R"({"job":"jb-1"})", "missing field `type`"},
      {accepted + "}", "missing field `position`"},
      {accepted + R"(,"position":0})", "ok"},
      {accepted + R"(,"position":4294967295,"eof":true})", "ok"},
      {accepted + R"(,"position":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {accepted + R"(,"position":-1})", "invalid value: integer `-1`, expected u32"},
      {accepted + R"(,"position":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {accepted + R"(,"position":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"type":"accepted","job":"jb-1","existing":1,"state":"queued","position":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"accepted","job":"jb-1","existing":"true","state":"queued","position":1})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"accepted","job":"","existing":false,"state":"queued","position":1})", "empty"},
      {R"({"type":"status","jobs":null})", "invalid type: null, expected a sequence"},
      {cancelled + R"("done"})", "ok"},
      {cancelled + R"({"done":null}})", "ok"},
      {cancelled + R"({"done":{}}})", "ok"},
      {cancelled + R"("done","extra":{"x":1},"type":"cancelled"})", "duplicate field `type`"},
      {cancelled + R"(5})", "invalid type: integer `5`, expected string or map"},
      {cancelled + R"(null})", "invalid type: null, expected string or map"},
      {cancelled + R"({}})", "invalid value: map, expected map with a single key"},
      {cancelled + R"({"done":null,"queued":null}})", "invalid value: map, expected map with a single key"},
      {cancelled + R"({"done":1}})", "invalid type: integer `1`, expected unit"},
      {cancelled + R"("Running"})",
       "unknown variant `Running`, expected one of `queued`, `preparing`, `building`, `running`, `collecting`, `done`"},
      {cancelled + R"("done","x":{"a":[]}})", "ok"},
      {R"({"type":"chunk","job":"jb-1","name":"n","offset":18446744073709551615,"data_b64":"!!","eof":false})", "ok"},
      {R"({"type":"chunk","job":"jb-1","name":"n","offset":-1,"data_b64":"","eof":false})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"chunk","job":"jb-1","name":"n","offset":0,"data_b64":""})", "missing field `eof`"},
      {R"(["chunk","jb-1","n",0,""])", "invalid length 4, expected struct variant BenchRep::Chunk with 5 elements"},
      {R"(["node_info",)" + node + ",2]", "invalid length 2, expected 1 element in sequence"},
      {R"(["node_info",)" + node + "]", "ok"},
      {R"({"type":"node_info","info":null})", "invalid type: null, expected struct BenchNodeInfo"},
      {refused + "\"" + upper + "\"}", "ok"},
      {refused + "\"" + hex.substr(1) + "\"}", "a node id is 64 hex characters, got 63"},
      {refused + "\"" + with_g + "\"}", "a node id is hexadecimal; byte 10 is not"},
      {R"({"type":"refused"})", "missing field `by`"},
      {R"({"type":"refused","by":")" + hex + R"(","refusal":{"code":"busy"}})", "missing field `what`"},
  };
  // An error inside a nested value comes out without a path: a busy refusal that lacks what
  // reports that field alone and does not name the reply around it.
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<BenchRep>(c.text)), c.want) << c.text;

  // A node id in capitals is the same node, written back in lower case.
  auto r = nested<BenchRep>(refused + "\"" + upper + "\"}");
  ASSERT_TRUE(r.ok());
  // Searches the written text for the by member instead of comparing the whole, since the id is
  // the one thing in question.
  EXPECT_NE(written(*r).find("\"by\":\"" + hex + "\""), std::string::npos);
}

TEST(BenchRefusal, WritesEveryCodeAndReadsItBack) {
  using R = BenchRefusal;
  struct Case {
    R refusal;
    std::string json;
    std::string debug;
  };
  // A fraction keeps its decimal point even when whole, so a required_frac of 1 is written as 1.0,
  // while counts and seconds are written without one. Free bytes use the largest u64, which must
  // not lose digits on the way through.
  const std::vector<Case> cases = {
      {{R::NotGranted{"corvanectl peer grant-bench x"}},
       R"({"code":"not_granted","command":"corvanectl peer grant-bench x"})",
       R"(NotGranted { command: "corvanectl peer grant-bench x" })"},
      {{R::NotConfigured{"a", "b"}}, R"({"code":"not_configured","what":"a","fix":"b"})",
       R"(NotConfigured { what: "a", fix: "b" })"},
      {{R::Busy{"serving", 30}}, R"({"code":"busy","what":"serving","retry_after_s":30})",
       R"(Busy { what: "serving", retry_after_s: 30 })"},
      {{R::MemoryPressure{0.5, 1}}, R"({"code":"memory_pressure","available_frac":0.5,"required_frac":1.0})",
       "MemoryPressure { available_frac: 0.5, required_frac: 1.0 }"},
      {{R::DiskLow{18446744073709551615u, 20}},
       R"({"code":"disk_low","free_bytes":18446744073709551615,"required_bytes":20})",
       "DiskLow { free_bytes: 18446744073709551615, required_bytes: 20 }"},
      {{R::QueueFull{2, 300}}, R"({"code":"queue_full","depth":2,"retry_after_s":300})",
       "QueueFull { depth: 2, retry_after_s: 300 }"},
      {{R::KeyConflict{jid("jb-1")}}, R"({"code":"key_conflict","job":"jb-1"})", R"(KeyConflict { job: JobId("jb-1") })"},
      {{R::ShaNotAllowed{"not on main"}}, R"({"code":"sha_not_allowed","reason":"not on main"})",
       R"(ShaNotAllowed { reason: "not on main" })"},
      {{R::UnknownGate{"decode-floor", {"a", "b"}}}, R"({"code":"unknown_gate","gate":"decode-floor","known":["a","b"]})",
       R"(UnknownGate { gate: "decode-floor", known: ["a", "b"] })"},
      {{R::BadParams{{"a", "b"}}}, R"({"code":"bad_params","errors":["a","b"]})", R"(BadParams { errors: ["a", "b"] })"},
      {{R::UnknownJob{jid("jb-1")}}, R"({"code":"unknown_job","job":"jb-1"})", R"(UnknownJob { job: JobId("jb-1") })"},
      {{R::NoSuchArtifact{"x\ty"}}, R"({"code":"no_such_artifact","name":"x\ty"})",
       R"(NoSuchArtifact { name: "x\ty" })"},
      {{R::RateLimited{60}}, R"({"code":"rate_limited","retry_after_s":60})", "RateLimited { retry_after_s: 60 }"},
      {{R::Unsupported{2}}, R"({"code":"unsupported","version_max":2})", "Unsupported { version_max: 2 }"},
  };
  // There are fourteen codes and fourteen rows. A code added to the variant without a row stops
  // the test here. Only the numbers are compared, so keep one row for each code.
  ASSERT_EQ(cases.size(), std::variant_size_v<decltype(R::value)>);
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json(c.refusal), c.json);
    EXPECT_EQ(json::debug_string(c.refusal), c.debug);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.ok());
    // Uses the general json functions instead of the helpers for whole messages, so a refusal is
    // tested as a value on its own and not inside a reply.
    auto back = json::from_value<R>(*v);
    ASSERT_TRUE(back.ok()) << c.json << ": " << json::to_string(back.error());
    EXPECT_EQ(*back, c.refusal);
  }
  // A fraction that is not finite cannot be written as a number.
  EXPECT_EQ(json::to_json(R{R::MemoryPressure{std::nan(""), 0.85}}),
            R"({"code":"memory_pressure","available_frac":null,"required_frac":0.85})");
}

TEST(BenchRefusal, ReadingRules) {
  using R = BenchRefusal;
  // Index order again, because a number may stand for a code: busy is 2, rate_limited is 12 and
  // unsupported is 13, which makes 14 the first number refused.
  const std::string codes =
      "expected one of `not_granted`, `not_configured`, `busy`, `memory_pressure`, `disk_low`, `queue_full`, "
      "`key_conflict`, `sha_not_allowed`, `unknown_gate`, `bad_params`, `unknown_job`, `no_such_artifact`, "
      "`rate_limited`, `unsupported`";
  struct Case {
    std::string text;
    std::string want;
  };
  // Numbers are judged by how they are written: 30.0 and 3e1 are both floating point, both shown
  // as 30.0, and both refused for a u32. The number 18446744073709551616 is one past the largest
  // u64, so it is held as floating point and fails by type and not by range. A second depth of "x"
  // gives the duplicate error, so a repeat is noticed before its value is checked. A fraction
  // refuses null, so one that was written as null for not being finite cannot be read back.
  const std::vector<Case> cases = {
      {R"({"code":"rate_limited","retry_after_s":60,"by":"x"})", "ok"},
      {R"({"retry_after_s":60,"extra":[{"a":null}],"code":"rate_limited"})", "ok"},
      {R"({"code":"rate_limited"})", "missing field `retry_after_s`"},
      {R"({"code":"not_configured","what":"a"})", "missing field `fix`"},
      {R"({"code":"busy"})", "missing field `what`"},
      {R"({"code":"busy","what":"x"})", "missing field `retry_after_s`"},
      {R"({"code":"queue_full","depth":2,"depth":2,"retry_after_s":1})", "duplicate field `depth`"},
      {R"({"code":"queue_full","depth":2,"depth":"x"})", "duplicate field `depth`"},
      {R"({"code":"rate_limited","retry_after_s":4294967295})", "ok"},
      {R"({"code":"rate_limited","retry_after_s":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"code":"rate_limited","retry_after_s":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"code":"rate_limited","retry_after_s":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"code":"rate_limited","retry_after_s":3e1})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"code":"rate_limited","retry_after_s":null})", "invalid type: null, expected u32"},
      {R"({"code":"disk_low","free_bytes":18446744073709551616,"required_bytes":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"code":"memory_pressure","available_frac":"x","required_frac":1})",
       "invalid type: string \"x\", expected f64"},
      {R"({"code":"memory_pressure","available_frac":null,"required_frac":1})", "invalid type: null, expected f64"},
      {R"({"code":"key_conflict","job":""})", "empty"},
      {R"({"code":"unknown_job","job":"-x"})", "must not start with `-`"},
      {R"({"code":"unknown_job","job":")" + std::string(65, 'j') + "\"}", "65 bytes, more than 64"},
      {R"({"code":"unknown_gate","gate":"no such gate!","known":[]})", "ok"},
      {R"({"code":"unknown_gate","gate":"g","known":null})", "invalid type: null, expected a sequence"},
      {R"({"code":"unknown_gate","gate":"g","known":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"code":"unknown_gate","gate":"g","known":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"code":"bad_params","errors":[]})", "ok"},
      {R"({"code":12,"retry_after_s":60})", "ok"},
      {R"({"code":14})", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {R"({"code":"Busy","what":"x","retry_after_s":1})", "unknown variant `Busy`, " + codes},
      {R"({"what":"x"})", "missing field `code`"},
      {R"(["queue_full",2,300])", "ok"},
      {R"(["queue_full",2])", "invalid length 1, expected struct variant BenchRefusal::QueueFull with 2 elements"},
      {R"(["queue_full",2,300,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["disk_low",10])", "invalid length 1, expected struct variant BenchRefusal::DiskLow with 2 elements"},
      {R"(["rate_limited",5,6])", "invalid length 2, expected 1 element in sequence"},
      {R"(["unsupported"])", "invalid length 0, expected struct variant BenchRefusal::Unsupported with 1 element"},
      {R"(["not_configured","a"])",
       "invalid length 1, expected struct variant BenchRefusal::NotConfigured with 2 elements"},
      {R"(["bad_params"])", "invalid length 0, expected struct variant BenchRefusal::BadParams with 1 element"},
  };
  // The gate in unknown_gate is plain text and may be "no such gate!", while the job in
  // key_conflict and unknown_job must be a valid job id. With several members absent the first one
  // declared is named: an empty busy lacks what, and with what given it lacks retry_after_s.
  for (const auto& c : cases) EXPECT_EQ(value_err<R>(c.text), c.want) << c.text;

  // Meant for texts known to be valid, since it dereferences both results without a check.
  auto read = [](std::string_view text) {
    auto v = json::parse(text);
    return *json::from_value<R>(*v);
  };
  // Object members are matched by name, here in the reverse of their declared order. The array in
  // the next check goes by place: 10 becomes free_bytes and 20 becomes required_bytes.
  EXPECT_EQ(read(R"({"code":"queue_full","retry_after_s":30,"depth":2})"), (R{R::QueueFull{2, 30}}));
  EXPECT_EQ(read(R"(["disk_low",10,20])"), (R{R::DiskLow{10, 20}}));
  // A whole number is accepted for a fraction, although a floating point number is refused for an
  // integer.
  EXPECT_EQ(read(R"({"code":"memory_pressure","available_frac":1,"required_frac":0.85})"),
            (R{R::MemoryPressure{1.0, 0.85}}));
  EXPECT_EQ(read(R"({"code":12,"retry_after_s":60})"), (R{R::RateLimited{60}}));
}

TEST(JobState, NamesBothWays) {
  // These are the JSON names, in small letters. The debug and fmt forms checked after the loop use
  // the C++ names, with a capital.
  const std::vector<std::pair<JobState, std::string>> states = {
      {JobState::Queued, "queued"},   {JobState::Preparing, "preparing"},   {JobState::Building, "building"},
      {JobState::Running, "running"}, {JobState::Collecting, "collecting"}, {JobState::Done, "done"},
  };
  for (const auto& [state, name] : states) {
    EXPECT_EQ(json::to_json(state), "\"" + name + "\"");
    EXPECT_EQ(json::from_text<JobState>("\"" + name + "\"").value(), state);
    // Takes the bare name, where from_text in the line above takes JSON text and so needs the
    // quotes.
    EXPECT_EQ(*job_state_variant_from_content(name), state);
    EXPECT_EQ(json_name(state), name);
  }
  EXPECT_EQ(json::debug_string(JobState::Running), "Running");
  EXPECT_EQ(fmt::format("{}", JobState::Collecting), "Collecting");
  const std::string list = "expected one of `queued`, `preparing`, `building`, `running`, `collecting`, `done`";
  // Matching is exact: neither a capital nor a leading space is forgiven, and the error repeats
  // the name as it was given.
  for (const char* bad : {"Queued", "QUEUED", " queued"})
    EXPECT_EQ(json::to_string(job_state_variant_from_content(bad).error()),
              fmt::format("unknown variant `{}`, {}", bad, list));
  // Straight from a record file's text, where errors have a position.
  EXPECT_EQ(jsontest::read_err<JobState>("0"), "expected value at line 1 column 1");
  // The form with a single key works from text as well as from a nested value.
  EXPECT_EQ(jsontest::read_err<JobState>(R"({"done":null})"), "ok");
  // Column 6 is the closing quote of "Done", so an unknown name is reported at the end of the
  // string.
  EXPECT_EQ(jsontest::read_err<JobState>(R"("Done")"), "unknown variant `Done`, " + list + " at line 1 column 6");
}

TEST(JobSummary, ReadsWritesAndShows) {
  const std::string sha = "\"" + kSha + "\"";
  // Holds the eight required members and leaves the object open, so that a row can add an outcome,
  // a repeated member or an unknown one.
  const std::string plain = R"({"job":"jb-1","job_key":"k","sha":)" + sha +
                            R"(,"gate":"g","state":"queued","created_at_s":100,"updated_at_s":100,"seq_high":1)";
  // The same members from last to first, with the object closed, to show that the reader does not
  // depend on their order.
  const std::string reversed = R"({"seq_high":1,"updated_at_s":100,"created_at_s":100,"state":"queued","gate":"g","sha":)" +
                               sha + R"(,"job_key":"k","job":"jb-1"})";
  JobSummary want{jid("jb-1"), *JobKey::parse("k"), benchtest::sha(), *GateId::parse("g"), JobState::Queued, 100, 100, 1};
  // Four texts that must read as the same summary: outcome absent, outcome null, members reversed,
  // and an unknown note added.
  const std::vector<std::string> same = {plain + "}", plain + R"(,"outcome":null})", reversed,
                                         plain + R"(,"note":"x"})"};
  for (const std::string& text : same) {
    auto r = nested<JobSummary>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << json::to_string(r.error());
    EXPECT_EQ(*r, want) << text;
  }
  // Writing uses the declared order and gives an empty outcome as null, so of the four texts above
  // just the second comes back unchanged.
  EXPECT_EQ(written(want), plain + R"(,"outcome":null})");
  std::string debug;
  want.fmt(debug);
  EXPECT_EQ(debug, R"(JobSummary { job: JobId("jb-1"), job_key: JobKey("k"), sha: Sha(")" + kSha +
                       R"("), gate: GateId("g"), state: Queued, created_at_s: 100, updated_at_s: 100, seq_high: 1, )"
                       R"(outcome: None })");

  // Adds one member behind the eight of plain and closes the object.
  auto with = [&](const std::string& member) { return plain + "," + member + "}"; };
  // Has eight of the nine elements and no closing bracket. Closing it at once leaves the outcome
  // off, which is allowed; adding null and 0 makes ten, which is not.
  const std::string array = R"(["jb-1","k",)" + sha + R"(,"g","done",1,2,3)";
  struct Case {
    std::string text;
    std::string want;
  };
  // A bad value is reported as soon as it is met, so {"created_at_s":-1} complains of the number
  // and not of the members that are absent. When the values are good, the first absent member in
  // declared order is named: job_key in the second row, although state and seq_high are absent
  // too. The two times are not compared with each other; the largest u64 for created_at_s and 0
  // for updated_at_s read as ok.
  const std::vector<Case> cases = {
      {with(R"("sha":)" + sha), "duplicate field `sha`"},
      {R"({"job":"jb-1","sha":)" + sha + R"(,"gate":"g","created_at_s":1,"updated_at_s":1})", "missing field `job_key`"},
      {R"({"job":"jb-1","job_key":"k","sha":)" + sha +
           R"(,"gate":"g","state":"queued","created_at_s":1,"updated_at_s":1})",
       "missing field `seq_high`"},
      {R"({"job":"jb-1","job_key":"k","sha":)" + sha + R"(,"gate":"g","state":"Queued"})",
       "unknown variant `Queued`, expected one of `queued`, `preparing`, `building`, `running`, `collecting`, `done`"},
      {R"({"created_at_s":18446744073709551615,"job":"jb-1","job_key":"k","sha":)" + sha +
           R"(,"gate":"a.b_c","state":"done","updated_at_s":0,"seq_high":0})",
       "ok"},
      {R"({"created_at_s":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"created_at_s":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"created_at_s":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"created_at_s":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"job":""})", "empty"},
      {R"({"job":"a.b"})", "character '.' is not allowed"},
      {R"({"sha":"0123456789ABCDEF0123456789abcdef01234567"})", "must be exactly 40 lowercase hex digits"},
      {with(R"("outcome":{"outcome":"orphaned","reason":"gone"})"), "ok"},
      {with(R"("outcome":{"outcome":"orphaned"})"), "missing field `reason`"},
      {with(R"("outcome":"orphaned")"), "invalid type: string \"orphaned\", expected internally tagged enum Outcome"},
      {array + "]", "ok"},
      {array + R"(,{"outcome":"orphaned","reason":"r"}])", "ok"},
      {R"(["jb-1","k",)" + sha + R"(,"g","done",1,2])", "invalid length 7, expected struct JobSummary with 9 elements"},
      {array + ",null,0]", "invalid length 10, expected 9 elements in sequence"},
      {"true", "invalid type: boolean `true`, expected struct JobSummary"},
  };
  // The string "orphaned" is not enough for an outcome, even though it names one: the tag has to
  // sit inside an object or an array together with its reason.
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<JobSummary>(c.text)), c.want) << c.text;
}

}  // namespace
