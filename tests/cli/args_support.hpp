#pragma once
// Parses command lines against a fresh command tree, as the entry does.

#include <optional>
#include <string>
#include <vector>

#include "cli/args/tree.hpp"

namespace testsupport {

struct Parsed {
  int status = -1;  // 0 with a record; the exit status otherwise
  std::optional<args::Cli> cli;
  std::string out, err;
};

Parsed parse_line(const std::vector<std::string>& words, bool colour = false);

}  // namespace testsupport
