#include "protocol/msg/bench.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

using namespace msg::bench;

using benchtest::kSha;

TEST(Sha, ParsesOnlyFortyLowerCaseHexDigits) {
  auto sha = Sha::parse(kSha);
  ASSERT_TRUE(sha.ok());
  EXPECT_EQ(sha->short_form(), "0123456789");
  EXPECT_EQ(fmt::format("{}", *sha), kSha);
  EXPECT_EQ(debug(*sha), "Sha(\"" + kSha + "\")");

  std::string upper = kSha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string with_g = kSha;
  with_g[5] = 'g';
  for (const std::string& bad : {upper, kSha.substr(1), kSha + "0", with_g, std::string()}) {
    auto r = Sha::parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(to_string(r.error()), "must be exactly 40 lowercase hex digits");
  }
}

TEST(BenchIds, JobGateAndKeyRules) {
  struct Case {
    std::string in;
    const char* job;   // error text, or nullptr when accepted
    const char* gate;  // the same for GateId and JobKey
  };
  const std::string long64(64, 'j');
  const std::vector<Case> cases = {
      {"jb-1", nullptr, nullptr},
      {"Job-42", nullptr, nullptr},
      {long64, nullptr, nullptr},
      {long64 + "j", "65 bytes, more than 64", "65 bytes, more than 64"},
      {"", "empty", "empty"},
      {"gate.v1", "character '.' is not allowed", nullptr},
      {"gate_v1", "character '_' is not allowed", nullptr},
      {"a b", "character ' ' is not allowed", "character ' ' is not allowed"},
      {"a/b", "character '/' is not allowed", "character '/' is not allowed"},
      {"\xC3\xA9t\xC3\xA9", "character '\xC3\xA9' is not allowed", "character '\xC3\xA9' is not allowed"},
      {"-x", "must not start with `-`", "must not start with `-`"},
      {"-x/y z", "must not start with `-`", "must not start with `-`"},  // flag-shaped wins
      {".", "character '.' is not allowed", "must not be `.` or `..`"},
      {"..", "character '.' is not allowed", "must not be `.` or `..`"},
      {"...", "character '.' is not allowed", nullptr},
      {".hidden", "character '.' is not allowed", nullptr},
  };
  auto text = [](const auto& r) { return r.ok() ? std::string("ok") : to_string(r.error()); };
  for (const auto& c : cases) {
    EXPECT_EQ(text(JobId::parse(c.in)), c.job ? c.job : "ok") << c.in;
    EXPECT_EQ(text(GateId::parse(c.in)), c.gate ? c.gate : "ok") << c.in;
    EXPECT_EQ(text(JobKey::parse(c.in)), c.gate ? c.gate : "ok") << c.in;
  }
  EXPECT_EQ(JobId::parse(long64 + "j").error(), (BenchIdError{BenchIdError::Kind::Length, 65, 64}));
  EXPECT_EQ(debug(*JobId::parse("jb-1")), R"(JobId("jb-1"))");
  EXPECT_EQ(debug(*GateId::parse("g.1")), R"(GateId("g.1"))");
  EXPECT_EQ(debug(*JobKey::parse("k_1")), R"(JobKey("k_1"))");
  EXPECT_EQ(fmt::format("{:#}", to_error(JobId::parse("").error()).context("reading job")), "reading job: empty");
}

TEST(CheckParams, FirstProblemInKeyOrder) {
  using Params = std::map<std::string, std::string>;
  auto many = [](std::size_t n) {
    Params p;
    for (std::size_t i = 0; i < n; ++i) p["-bad" + std::to_string(i)] = "v";
    return p;
  };
  struct Case {
    const char* what;
    Params params;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"all fine", {{"batch", "8"}, {"model.name", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"}}, std::nullopt},
      {"32 entries", [] {
         Params p;
         for (int i = 0; i < 32; ++i) p["k" + std::to_string(i)] = "v";
         return p;
       }(), std::nullopt},
      {"count before keys", many(33), "33 params, more than 32"},
      {"flag-shaped key", {{"-x", "1"}}, R"(param key "-x": must not start with `-`)"},
      {"quoted key", {{"a\"b", "1"}}, R"(param key "a\"b": character '"' is not allowed)"},
      {"empty key", {{"", "1"}}, R"(param key "": empty)"},
      {"dot key is only a key", {{".", "1"}}, std::nullopt},
      {"first key in byte order", {{"zz", std::string(300, 'v')}, {"B c", "1"}, {"a", "\t"}},
       R"(param key "B c": character ' ' is not allowed)"},
      {"256 bytes pass", {{"k", std::string(256, 'v')}}, std::nullopt},
      {"257 bytes", {{"k", std::string(257, 'v')}}, "param k: value is 257 bytes, more than 256"},
      {"tab", {{"k", "a\tb"}}, "param k: value contains a control character"},
      {"line feed", {{"k", "a\n"}}, "param k: value contains a control character"},
      {"C1 control", {{"k", "a\xC2\x9B"}}, "param k: value contains a control character"},
      {"DEL", {{"k", "\x7F"}}, "param k: value contains a control character"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_params(c.params), c.want) << c.what;
}

TEST(BenchRefusal, Sentences) {
  using R = BenchRefusal;
  auto job = *JobId::parse("jb-7");
  struct Case {
    R refusal;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{R::NotGranted{"corvanectl peer grant-bench abcd"}},
       "this machine is paired but not granted bench here; on the node run: corvanectl peer grant-bench abcd"},
      {{R::NotConfigured{"no bench.yaml", "write one"}}, "bench is not configured (no bench.yaml); write one"},
      {{R::Busy{"serving", 30}}, "the box is busy (serving); retry after 30 s"},
      {{R::MemoryPressure{0.12, 0.85}}, "only 12 % of host memory is available; a gate needs 85 %"},
      {{R::MemoryPressure{0.125, 0.375}}, "only 12 % of host memory is available; a gate needs 38 %"},
      {{R::DiskLow{21474836480ull, 32212254720ull}}, "20480 MiB free on the bench cache, 30720 MiB required"},
      {{R::DiskLow{1048575, 1048576}}, "0 MiB free on the bench cache, 1 MiB required"},
      {{R::QueueFull{4, 60}}, "the queue holds 4 job(s); retry after 60 s"},
      {{R::KeyConflict{job}}, "job key already names jb-7 with a different sha/gate/params; pick a new key"},
      {{R::ShaNotAllowed{"not on main"}}, "commit refused: not on main"},
      {{R::UnknownGate{"g1", {"a", "b"}}}, "unknown gate g1; this build knows: a, b"},
      {{R::UnknownGate{"g1", {}}}, "unknown gate g1; this build knows: "},
      {{R::BadParams{{"one", "two"}}}, "bad params: one; two"},
      {{R::BadParams{{}}}, "bad params: "},
      {{R::UnknownJob{job}}, "no such job jb-7"},
      {{R::NoSuchArtifact{"record.json"}}, "no such artifact record.json"},
      {{R::RateLimited{5}}, "rate limited; retry after 5 s"},
      {{R::Unsupported{2}}, "the node speaks peer protocol 2, and bench needs 3; upgrade it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.refusal), c.text);
    EXPECT_EQ(fmt::format("{}", c.refusal), c.text);
  }
}

}  // namespace
