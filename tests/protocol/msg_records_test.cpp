/*
 * Pins the JSON form of three records, RecipeInfo, LaunchReading and RunningLaunch, in both
 * directions. Each record has its written text compared exactly, is read back, and has its error
 * messages checked for malformed input. Together the tests show that optional members are written
 * as null yet may be absent when an object is read, and that the array form needs a place for each
 * member.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "msg_support.hpp"
#include "protocol/msg.hpp"

namespace {

using msg::LaunchReading;
using msg::RecipeInfo;
using msg::RunningLaunch;
using namespace msgtest;

TEST(RecipeInfo, WritesEveryMemberAndReadsBack) {
  // The defaults are given with port first but written with enforce_eager first: the keys come out
  // in sorted order, not in the order given here.
  RecipeInfo runnable{rid("qwen3-8b"), "Qwen/Qwen3-8B", 1, true, std::nullopt,
                      {{"port", sv(std::int64_t{8000})}, {"enforce_eager", sv(true)}}};
  EXPECT_EQ(written(runnable),
            R"({"id":"qwen3-8b","model":"Qwen/Qwen3-8B","nodes":1,"runnable":true,"reason":null,)"
            R"("defaults":{"enforce_eager":true,"port":8000}})");
  RecipeInfo refused{rid("big"), "m", 2, false, "it needs two nodes", {}};
  EXPECT_EQ(written(refused),
            R"({"id":"big","model":"m","nodes":2,"runnable":false,"reason":"it needs two nodes","defaults":{}})");
  for (const auto& r : {runnable, refused}) {
    auto back = nested<RecipeInfo>(written(r));
    ASSERT_TRUE(back.ok()) << json::to_string(back.error());
    EXPECT_EQ(*back, r);
  }
}

TEST(RecipeInfo, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Holds members that most object rows share, placed last so that a row can vary `id` and `nodes`
  // in front of them.
  const std::string base = R"("model":"m","runnable":true,"defaults":{})";
  // `reason` may be absent or null, but `defaults` must be present even when it is empty.
  // 4294967295 is the top of u32, and one more is refused. In the array form the order is id,
  // model, nodes, runnable, reason, defaults, so leaving off the last gives five elements and a
  // length error.
  const std::vector<Case> cases = {
      {R"({"id":"a","nodes":4294967295,)" + base + "}", "ok"},
      {R"({"id":"a","nodes":1,"unknown":[1],"reason":null,)" + base + "}", "ok"},
      {R"({"id":"a","nodes":-1,)" + base + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","nodes":4294967296,)" + base + "}", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"A","nodes":1,)" + base + "}", "recipe id contains a character that is not [a-z0-9.-]: 'A'"},
      {R"({"id":"a","nodes":1,"model":"m","runnable":true})", "missing field `defaults`"},
      {R"({"id":"a","id":"b","nodes":1,)" + base + "}", "duplicate field `id`"},
      {R"(["a","m",1,true,null,{}])", "ok"},
      {R"(["a","m",1,true,null])", "invalid length 5, expected struct RecipeInfo with 6 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct RecipeInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(nested<RecipeInfo>(c.text)), c.want) << c.text;
}

TEST(LaunchReading, AbsentAndNonFiniteAreNullAndIntegersAreFloats) {
  const std::string all_null =
      R"({"requests_total":null,"requests_active":null,"decode_tokens_per_s":null,"prompt_tokens_per_s":null,)"
      R"("ttft_p50_s":null,"ttft_p90_s":null,"accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,)"
      R"("osl_mean":null,"window_s":null})";
  // A default reading has all eleven members absent, and each still gets its key.
  EXPECT_EQ(written(LaunchReading{}), all_null);
  auto back = nested<LaunchReading>(all_null);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, LaunchReading{});

  LaunchReading r;
  r.requests_total = 3;
  r.decode_tokens_per_s = 41.25;
  // JSON has no NaN or infinity, so both are written as null. They would read back as absent,
  // which means a round trip does not keep them.
  r.ttft_p50_s = std::numeric_limits<double>::quiet_NaN();
  r.window_s = std::numeric_limits<double>::infinity();
  EXPECT_EQ(written(r),
            R"({"requests_total":3.0,"requests_active":null,"decode_tokens_per_s":41.25,"prompt_tokens_per_s":null,)"
            R"("ttft_p50_s":null,"ttft_p90_s":null,"accept_rate":null,"prefix_hit_rate":null,"isl_mean":null,)"
            R"("osl_mean":null,"window_s":null})");

  // The integer 3 reads as 3.0, the unknown key is skipped, and members that are not mentioned
  // stay absent.
  auto ints = nested<LaunchReading>(R"({"requests_total":3,"isl_mean":0.5,"other":"x"})");
  ASSERT_TRUE(ints.ok());
  EXPECT_EQ(ints->requests_total, 3.0);
  EXPECT_EQ(ints->isl_mean, 0.5);
  EXPECT_FALSE(ints->requests_active.has_value());

  EXPECT_EQ(outcome(nested<LaunchReading>(R"({"requests_total":"3"})")),
            "invalid type: string \"3\", expected f64");
  EXPECT_EQ(outcome(nested<LaunchReading>("[1,2]")),
            "invalid length 2, expected struct LaunchReading with 11 elements");
  EXPECT_EQ(outcome(nested<LaunchReading>("true")), "invalid type: boolean `true`, expected struct LaunchReading");
}

TEST(RunningLaunch, RecipeIsOptionalButChecked) {
  RunningLaunch with{"corvane-qwen3-8b", rid("qwen3-8b"), "Up 3 minutes"};
  RunningLaunch without{"other", std::nullopt, "Exited (0)"};
  EXPECT_EQ(written(with), R"({"container":"corvane-qwen3-8b","recipe":"qwen3-8b","status":"Up 3 minutes"})");
  // The j delimiter is needed because the text contains `(0)"`, whose `)"` would end an ordinary
  // raw string early.
  EXPECT_EQ(written(without), R"j({"container":"other","recipe":null,"status":"Exited (0)"})j");
  for (const auto& r : {with, without}) {
    auto back = nested<RunningLaunch>(written(r));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }
  auto absent = nested<RunningLaunch>(R"({"status":"s","container":"c"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->recipe.has_value());
  // A recipe that is present must be a valid id; only null or a missing key avoids that check.
  EXPECT_EQ(outcome(nested<RunningLaunch>(R"({"container":"c","recipe":"a..b","status":"s"})")),
            "recipe id has malformed punctuation: must not contain `..`");
  EXPECT_EQ(outcome(nested<RunningLaunch>(R"({"container":"c","recipe":null})")), "missing field `status`");
  // In an array the recipe cannot be left out: "s" stands in its place, and the status is then
  // missing.
  EXPECT_EQ(outcome(nested<RunningLaunch>(R"(["c","s"])")),
            "invalid length 2, expected struct RunningLaunch with 3 elements");
  EXPECT_EQ(outcome(nested<RunningLaunch>(R"(["c",null,"s","x"])")),
            "invalid length 4, expected 3 elements in sequence");
}

}  // namespace
