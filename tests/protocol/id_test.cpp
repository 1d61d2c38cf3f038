#include "protocol/id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using id::RecipeId;

TEST(RecipeId, AcceptsWellFormedIds) {
  for (std::string ok : std::vector<std::string>{"a", "9", "qwen3-coder-30b", "glm-4.5-air", "x.y-z.1", std::string(64, 'm')}) {
    auto r = RecipeId::parse(ok);
    ASSERT_TRUE(r.ok()) << ok << ": " << id::to_string(r.error());
    EXPECT_EQ(r->str(), ok);
    EXPECT_EQ(fmt::format("{}", *r), ok);
  }
  EXPECT_EQ(id::debug(*RecipeId::parse("glm-4.5")), R"(RecipeId("glm-4.5"))");
}

TEST(RecipeId, RefusalsInCheckOrder) {
  struct Case {
    std::string in, text;
  };
  const std::vector<Case> cases = {
      {"", "recipe id must be 1..=64 characters, got 0"},
      {std::string(65, 'a'), "recipe id must be 1..=64 characters, got 65"},
      {"Qwen", "recipe id contains a character that is not [a-z0-9.-]: 'Q'"},
      {"-Qwen", "recipe id contains a character that is not [a-z0-9.-]: 'Q'"},  // charset before punctuation
      {"a_b", "recipe id contains a character that is not [a-z0-9.-]: '_'"},
      {"a b", "recipe id contains a character that is not [a-z0-9.-]: ' '"},
      {"it's", R"(recipe id contains a character that is not [a-z0-9.-]: '\'')"},
      {"a\nb", R"(recipe id contains a character that is not [a-z0-9.-]: '\n')"},
      {"caf\xC3\xA9", "recipe id contains a character that is not [a-z0-9.-]: '\xC3\xA9'"},
      {"e\xCC\x81", R"(recipe id contains a character that is not [a-z0-9.-]: '\u{301}')"},
      {"-abc", "recipe id has malformed punctuation: must start with a letter or digit"},
      {"..", "recipe id has malformed punctuation: must start with a letter or digit"},
      {"abc-", "recipe id has malformed punctuation: must not end with `.` or `-`"},
      {"abc.", "recipe id has malformed punctuation: must not end with `.` or `-`"},
      {"a..b", "recipe id has malformed punctuation: must not contain `..`"},
  };
  for (const auto& c : cases) {
    auto r = RecipeId::parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(id::to_string(r.error()), c.text);
  }
  EXPECT_EQ(RecipeId::parse("aB").error().ch, U'B');
}

}  // namespace
