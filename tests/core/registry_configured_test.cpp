/*
 * Checks that the configured registries are read from a real directory: the test points
 * `CORVANECTL_CONFIG_DIR` at a temporary one, writes `registries.yaml` there, and each call to
 * `remote_registries` captures the environment and loads the list afresh.
 */
#include "core/registry/configured.hpp"

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

// The list of the configuration directory the test has just set, read through real files.
base::Result<std::vector<registry::remote::RemoteRegistry>> remote_registries() {
  io::fs::SharedFileSystem fs = std::make_shared<io::fs::StdFileSystem>();
  return registry::configured::load(fs, config::config_dir(io::env::Environment::capture()));
}

using testsupport::EnvVar;
using testsupport::TempDir;

TEST(RemoteRegistries, LoadedFromTheStateDirectoryAndBoundToOneFileSystem) {
  TempDir cfg, cache;
  EnvVar dir("CORVANECTL_CONFIG_DIR", cfg.path().c_str());

  auto none = remote_registries();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  testsupport::write_file(cache / "a/recipes/one.yaml", "model: o/m\ncontainer: i\nruntime: corvane\n");
  testsupport::write_file(cfg / "registries.yaml", "registries:\n  - {name: a, url: u, path: " +
                                                       (cache / "a").string() + "}\n  - {name: b, url: v, path: " +
                                                       (cache / "b").string() + "}\n");
  auto two = remote_registries();
  ASSERT_TRUE(two.ok()) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "a");
  EXPECT_EQ((*two)[1].name, "b");
  // Both entries share one file system object and are bound to it by the load, so they can list
  // recipes at once, without a separate `with_fs`.
  ASSERT_NE((*two)[0].fs, nullptr);
  EXPECT_EQ((*two)[0].fs, (*two)[1].fs);
  EXPECT_EQ((*two)[0].recipe_names(), std::vector<std::string>{"one"});

  // Broken YAML is an error, unlike the missing file above, which gives an empty list.
  testsupport::write_file(cfg / "registries.yaml", "registries: {oops\n");
  EXPECT_FALSE(remote_registries().ok());
}

}  // namespace
