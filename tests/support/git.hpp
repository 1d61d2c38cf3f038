#pragma once
// Real git for tests that need repositories of their own. Header-only: support sources are
// linked into every test executable, this one needs core's process runner.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/io/process.hpp"

namespace testsupport {

// Runs git with a fixed identity and default branch, failing the test when it does not succeed.
inline void git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                                "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  io::process::StdProcessRunner runner;
  auto o = runner.run(argv);
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->code, 0) << o->stderr;
}

// Makes `dir` a repository whose one commit holds everything in it.
inline void commit_tree(const std::filesystem::path& dir, const std::string& message = "first") {
  git({"init", "-q", dir.string()});
  git({"-C", dir.string(), "add", "."});
  git({"-C", dir.string(), "commit", "-q", "-m", message});
}

}  // namespace testsupport
