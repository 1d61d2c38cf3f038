#pragma once
// A fake `docker` that prints back the words it was given, and a real shell to paste a
// command line into: a display form is right when the shell hands the fake the very
// words the launch would execute. Header-only: support sources are linked into every
// test executable, this one needs core.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/io/process.hpp"
#include "support/paths.hpp"

namespace testsupport {

// Writes the fake into `bin` and returns its path; the caller puts `bin` first on PATH.
inline std::string write_echo_docker(const std::filesystem::path& bin) {
  write_file(bin / "docker", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n", true);
  return (bin / "docker").string();
}

// The words `/bin/sh` runs `line` as, "docker" first; nothing, and a failed test, when the
// fake at `fake` is not the docker the shell finds.
inline std::vector<std::string> shell_words(const std::string& fake, const std::string& line) {
  io::process::StdProcessRunner runner;
  // Never let a pasted line reach a real docker: the fake must be the one the shell finds.
  auto which = runner.run({"/bin/sh", "-c", "command -v docker"});
  if (!which.ok() || which->stdout != fake + "\n") {
    ADD_FAILURE() << "the fake docker is not first on PATH";
    return {};
  }
  auto out = runner.run({"/bin/sh", "-c", line});
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out->code, 0) << out->stderr;
  std::vector<std::string> words = {"docker"};
  std::string_view rest = out->stdout;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  return words;
}

}  // namespace testsupport
