#pragma once
// `run`: one recipe, resolved across the built-in set and the configured registries, started
// on this machine through the shared launch.

#include "cli/args/run.hpp"
#include "cli/commands/context.hpp"
#include "base/result.hpp"

namespace commands::run {

base::Status run(const Context& c, const args::RunArgs& a);

}  // namespace commands::run
