#pragma once
// The dispatch table: each command of the tree goes to exactly one handler, which
// takes its argument record whole.

#include <cstdint>

#include "cli/args/tree.hpp"
#include "core/base/result.hpp"

namespace dispatch {

// Runs the handler of `command`.
base::Status dispatch(args::CliCommand command);

// Writes the report of a handler's result and returns the exit status.
std::uint8_t finish(const base::Status& result);

}  // namespace dispatch
