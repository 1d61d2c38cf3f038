/*
 * Checks how the job options of the command line become a submit request, using `submit_request`
 * alone and no node. `spec` supplies options that are valid as they stand, and each test changes
 * only what it is about. Without an explicit key, one is derived from sha, gate and parameters, so
 * the same job asked for twice gets the same key. Bad options must come back as `bad_args` with
 * the option's name in the message.
 */
#include "cli/commands/bench/job_spec.hpp"

#include <gtest/gtest.h>

namespace {

using args::bench::JobSpecArgs;
using commands::bench::submit_request;

// Exactly 40 lowercase hex digits, as the check demands. Derived keys contain the first 12.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

JobSpecArgs spec(std::vector<std::string> params = {}, std::string gate = "decode-floor") {
  JobSpecArgs s;
  s.sha = kSha;
  s.gate = std::move(gate);
  s.params = std::move(params);
  return s;
}

// A refusal is turned into text with the prefix `error: `, so a failed comparison shows the reason
// instead of a missing value.
std::string key_of(const JobSpecArgs& s) {
  auto req = submit_request(s);
  if (!req) return "error: " + req.error().obj.message;
  return req->job_key.str();
}

TEST(BenchJobSpec, DerivedKeyDependsOnlyOnShaGateAndParams) {
  // The last part is the first 8 hex digits of SHA-256 over nothing, then over "n=4\n".
  EXPECT_EQ(key_of(spec()), "cli-0123456789ab-decode-floor-e3b0c442");
  EXPECT_EQ(key_of(spec({"n=4"})), "cli-0123456789ab-decode-floor-cdc6ff2c");
  // Parameters are fed in key order, whatever order they were given in.
  EXPECT_EQ(key_of(spec({"b=2", "a=1"})), key_of(spec({"a=1", "b=2"})));
  // The value counts and not just the parameter's name, otherwise two different jobs would share a
  // key.
  EXPECT_NE(key_of(spec({"a=1"})), key_of(spec({"a=2"})));

  // A gate of 64 characters would make the key too long, so it is cut to 38: `cli-` with 12 digits
  // and a dash is 17, then 38, a dash and 8 digits make exactly 64.
  const std::string gate(64, 'g');
  const std::string key = key_of(spec({}, gate));
  EXPECT_EQ(key, "cli-0123456789ab-" + std::string(38, 'g') + "-e3b0c442");
  EXPECT_EQ(key.size(), 64u);
}

// Parameters are given too, to show that nothing is added to a key the user chose.
TEST(BenchJobSpec, ExplicitKeyIsSentAsGiven) {
  JobSpecArgs s = spec({"n=4"});
  s.job_key = "nightly-7";
  EXPECT_EQ(key_of(s), "nightly-7");
}

// `a=b=c` gives `a` the value `b=c`, and `e=` gives an empty value. Only an empty key is refused.
TEST(BenchJobSpec, ParamsSplitAtTheFirstEqualsSign) {
  auto req = submit_request(spec({"a=b=c", "e=", "n=4"}));
  ASSERT_TRUE(req) << req.error().obj.message;
  EXPECT_EQ(req->params, (std::map<std::string, std::string>{{"a", "b=c"}, {"e", ""}, {"n", "4"}}));
}

TEST(BenchJobSpec, RequestCarriesThePassThroughOptions) {
  JobSpecArgs s = spec();
  s.checkpoint = "ckpt/7";
  s.hardware = "dgx-spark";
  s.max_run_s = 900;
  s.note = "try again";
  auto req = submit_request(s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->sha.str(), kSha);
  EXPECT_EQ(req->gate.str(), "decode-floor");
  EXPECT_TRUE(req->params.empty());
  EXPECT_EQ(req->checkpoint, std::optional<std::string>("ckpt/7"));
  EXPECT_EQ(req->hardware, std::optional<std::string>("dgx-spark"));
  EXPECT_EQ(req->max_run_s, std::optional<std::uint32_t>(900));
  EXPECT_EQ(req->note, std::optional<std::string>("try again"));
}

TEST(BenchJobSpec, RefusalsNameTheOptionAndComeInOrder) {
  struct Case {
    JobSpecArgs args;
    std::string message;
  };
  // Starts from valid options and applies one edit, so the refusal can only come from that edit.
  auto with = [](auto edit) {
    JobSpecArgs s = spec();
    edit(s);
    return s;
  };
  // Each row has a message that begins with the option at fault. An explicitly empty `--job-key`
  // is an error and doesn't fall back to the derived key, and 65 characters is the shortest key
  // that is too long.
  const std::vector<Case> cases = {
      {with([](JobSpecArgs& s) { s.sha = "0123456789ABCDEF0123456789abcdef01234567"; }),
       "--sha: must be exactly 40 lowercase hex digits"},
      // The sha is checked before the gate.
      {with([](JobSpecArgs& s) { s.sha = "abc", s.gate = ""; }), "--sha: must be exactly 40 lowercase hex digits"},
      {with([](JobSpecArgs& s) { s.gate = "-x"; }), "--gate: must not start with `-`"},
      {with([](JobSpecArgs& s) { s.gate = "a/b"; }), "--gate: character '/' is not allowed"},
      {spec({"a"}), "--param a is not key=value"},
      {spec({"=x"}), "--param =x has an empty key"},
      {spec({"n=1", "n=2"}), "--param n given twice"},
      {with([](JobSpecArgs& s) { s.job_key = std::string(65, 'k'); }), "--job-key: 65 bytes, more than 64"},
      {with([](JobSpecArgs& s) { s.job_key = ""; }), "--job-key: empty"},
  };
  for (const Case& c : cases) {
    auto req = submit_request(c.args);
    ASSERT_FALSE(req) << c.message;
    EXPECT_EQ(req.error().obj.code, "bad_args");
    EXPECT_EQ(req.error().exit, commands::bench::BenchExit::Usage);
    EXPECT_EQ(req.error().obj.message, c.message);
  }
}

}  // namespace
