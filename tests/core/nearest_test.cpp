#include "core/nearest.hpp"

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;

TEST(Nearest, EditDistanceCountsCharacters) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t want;
  };
  const Case cases[] = {
      {"", "", 0},           {"", "abc", 3},         {"abc", "", 3},           {"kitten", "sitting", 3},
      {"qewn", "qwen", 2},   {"Qwen3", "qwen3", 1},  {"qwn3-8b", "qwen3-8b", 1}, {"\u00e9t\u00e9", "ete", 2},
      {"\u00e9", "e", 1},    {"flaw", "lawn", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nearest::edit_distance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(nearest::edit_distance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Nearest, ClosestFollowsThePrefixAndLimitRules) {
  struct Case {
    const char* query;
    Names candidates;
    Names want;
  };
  const Case cases[] = {
      {"qwen", {"qwen3-8b", "qwen3-32b", "llama"}, {"qwen3-32b", "qwen3-8b"}},
      {"qwn3-8b", {"qwen3-8b", "qwen3-32b"}, {"qwen3-8b"}},
      {"qwe", {"qwen3-8b"}, {}},
      {"qewn", {"qwen"}, {"qwen"}},
      {"Qwen3", {"qwen3"}, {"qwen3"}},
      {"lama", {"llama", "llama", "lam"}, {"lam", "llama"}},
      {"labmodel", {"labmodel", "labmodel", "labmodel", "labmode1"}, {"labmodel", "labmode1"}},
      {"tensor_paralel", {"tensor_parallel", "pipeline_parallel", "port"}, {"tensor_parallel"}},
      // Equal to a query of four or more characters: not a proper prefix, distance 0.
      {"qwen", {"qwen"}, {"qwen"}},
      // The empty query reaches only names of at most two characters.
      {"", {"ab", "abc", "x", ""}, {"", "x", "ab"}},
      // Four characters use the prefix rule however long the candidate is.
      {"deep", {"deepseek-v4-flash-nvfp4-ep2"}, {"deepseek-v4-flash-nvfp4-ep2"}},
      // Ties sort by bytes, so capitals come first; at most three are kept.
      {"abcd", {"abcx", "Abcd", "abce", "abcf"}, {"Abcd", "abce", "abcf"}},
      // Twenty characters and more allow five edits.
      {"qwen3.8-27b-nvfp4-uxxxxxh", {"qwen3.8-27b-nvfp4-unsloth"}, {"qwen3.8-27b-nvfp4-unsloth"}},
      {"qwen3.8-27b-nvfp4-xxxxxxh", {"qwen3.8-27b-nvfp4-unsloth"}, {}},
      // Twelve characters allow three edits, eleven only two.
      {"abcdefghixxx", {"abcdefghijkl"}, {"abcdefghijkl"}},
      {"abcdefghxxx", {"abcdefghijk"}, {}},
      {"corv", {"corvane"}, {"corvane"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest::closest(c.query, c.candidates), c.want) << c.query;
}

TEST(Nearest, MultiByteCharactersCountOnceButPrefixesCompareBytes) {
  // Four characters in eight bytes: the prefix rule applies.
  EXPECT_EQ(nearest::closest("\u00e9\u00e9\u00e9\u00e9", Names{"\u00e9\u00e9\u00e9\u00e9-long-name-here"}),
            Names{"\u00e9\u00e9\u00e9\u00e9-long-name-here"});
  // Three characters in six bytes: no prefix rule, and the distance is too large.
  EXPECT_EQ(nearest::closest("\u00e9\u00e9\u00e9", Names{"\u00e9\u00e9\u00e9-long-name-here"}), Names{});
  auto scored = nearest::score_candidate("ab\u00e9", 3, "ab\u00e9");
  ASSERT_TRUE(scored);
  EXPECT_EQ(scored->first, 0u);
}

TEST(Nearest, DidYouMean) {
  EXPECT_EQ(nearest::did_you_mean({}), "");
  EXPECT_EQ(nearest::did_you_mean({"qwen3"}), ". Did you mean qwen3?");
  EXPECT_EQ(nearest::did_you_mean({"a", "b", "c"}), ". Did you mean a, b, c?");
}

}  // namespace
