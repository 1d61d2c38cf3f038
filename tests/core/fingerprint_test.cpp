#include "core/recipe.hpp"

#include <gtest/gtest.h>

namespace {

using recipe::Recipe;

std::string hash_of(std::string_view text, std::string_view name = "r") {
  auto r = Recipe::parse(name, text, recipe::RecipeSource::builtin("f/r.yaml"));
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r->content_hash() : "";
}

TEST(Fingerprint, MatchesTheDocumentedStream) {
  // Digests of the byte streams written out by hand (tag, then length-prefixed fields).
  EXPECT_EQ(hash_of("model: m\ncontainer: c\nruntime: corvane\n"),
            "df7f7dde5448591b6c6919dc7148b03209e240923d9eef9152c23dfe282226f7");
  EXPECT_EQ(hash_of("model: m\ncontainer: c\nruntime: vllm\nmax_nodes: 1\n"
                    "defaults: {util: 0.90, port: 8888}\nenv: {A: x}\n"),
            "411fbeb8ff88564aa1ccb701449b07820a2c0961a582763f07352ebcd900d620");
}

TEST(Fingerprint, CoversExactlyTheLaunchRelevantFields) {
  const std::string base = "model: m\ncontainer: c\nruntime: corvane\n";
  const std::string h = hash_of(base + "defaults:\n  port: 8888\n  util: 0.9\nenv:\n  A: x\n  B: y\n");
  ASSERT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Layout, key order, comments, name, description, metadata and ignored keys do not count.
  EXPECT_EQ(h, hash_of("# comment\nenv: {B: y, A: x}\ndefaults: {util: 0.90, port: 8888}\n" + base +
                           "description: other\nmetadata: {x: 1}\ncommand: c\nmode: m\nruntime_version: '9'\nzz: 1\n",
                       "another-name"));
  // Every launch-relevant field does.
  const std::string changed[] = {
      base + "defaults:\n  port: \"8888\"\n  util: 0.9\nenv:\n  A: x\n  B: y\n",
      base + "defaults:\n  port: 8888\n  util: 0.91\nenv:\n  A: x\n  B: y\n",
      base + "defaults:\n  port: 8888\n  util: 0.9\nenv:\n  A: x\n  B: z\n",
      base + "defaults:\n  port: 8888\n  util: 0.9\nenv:\n  A: x\n  B: y\nmodel_revision: none\n",
      base + "defaults:\n  port: 8888\n  util: 0.9\nenv:\n  A: x\n  B: y\nrecipe_version: '3'\n",
      base + "defaults:\n  port: 8888\n  util: 0.9\nenv:\n  A: x\n  B: y\nmax_nodes: 1\n",
  };
  for (const auto& text : changed) EXPECT_NE(hash_of(text), h) << text;

  // A revision spelled `none` is not the absence of one.
  EXPECT_NE(hash_of(base + "model_revision: none\n"), hash_of(base));
  // No runtime and an empty runtime are the same bare prefix; another runtime differs.
  EXPECT_EQ(hash_of("model: m\ncontainer: c\n"), hash_of("model: m\ncontainer: c\nruntime: ''\n"));
  EXPECT_NE(hash_of("model: m\ncontainer: c\n"), hash_of(base));
  // The node counts are compared after the recipe's rules.
  EXPECT_EQ(hash_of(base + "solo_only: true\n"), hash_of(base + "max_nodes: 1\n"));
  EXPECT_EQ(hash_of(base + "cluster_only: true\n"), hash_of(base + "min_nodes: 2\n"));
}

}  // namespace
