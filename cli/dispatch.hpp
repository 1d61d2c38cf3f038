#pragma once
// The dispatch table: each command of the tree goes to exactly one handler, which
// takes its argument record whole.

#include <cstdint>
#include <string>

#include "cli/args/tree.hpp"
#include "cli/commands/context.hpp"
#include "base/result.hpp"

namespace dispatch {

// Runs the handler of `command`.
base::Status dispatch(const commands::Context& ctx, args::CliCommand command);

// What the process writes and the status it ends with, for a handler's result.
struct Outcome {
  std::uint8_t status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};
Outcome outcome(const base::Status& result);

// Writes the outcome of a handler's result and returns the exit status.
std::uint8_t finish(io::context::HostContext& host, const base::Status& result);

}  // namespace dispatch
