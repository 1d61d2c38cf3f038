#include "agent/browser/session/inventory.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/fake_fs.hpp"

namespace {

using registry::remote::RemoteRegistry;

// The built-in records are made once and handed out again; a remote registry's files may
// change between two greetings (`registry update`), so they are read each time.
TEST(Inventory, BuiltinRecordsAreKeptAndARemoteRegistryIsReadAgainEachTime) {
  const registry::RegistrySet builtin_only;
  const auto expected = session::recipe_infos(builtin_only, builtin_only.list());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(session::listed_infos(builtin_only), expected);
  EXPECT_EQ(session::listed_infos(builtin_only), expected);

  auto fs = std::make_shared<testsupport::MemoryFileSystem>();
  fs->put("/c/team/recipes/alpha.yaml", "model: org/first\ncontainer: img:1\nruntime: corvane\n");
  registry::RegistrySet with_remote;
  with_remote.remotes.push_back(
      RemoteRegistry{.name = "team", .url = "https://git.example/team", .path = "/c/team"}.with_fs(fs));
  auto model_of_alpha = [&] {
    for (const auto& info : session::listed_infos(with_remote))
      if (info.id.to_string() == "alpha") return info.model;
    return std::string("(not listed)");
  };
  EXPECT_EQ(model_of_alpha(), "org/first");
  fs->put("/c/team/recipes/alpha.yaml", "model: org/second\ncontainer: img:1\nruntime: corvane\n");
  EXPECT_EQ(model_of_alpha(), "org/second");
}

}  // namespace
