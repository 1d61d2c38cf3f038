#pragma once
// Arguments of the top-level `run` command.

#include "cli/args/parser.hpp"
#include "core/launch.hpp"

namespace args {

// The launch request as the command line spells it.
struct RunArgs : launch::Request {
  bool operator==(const RunArgs&) const = default;

  static void register_args(Command& c);
  static base::Result<RunArgs, ReadError> from_matches(const Matches& m);
};

}  // namespace args
