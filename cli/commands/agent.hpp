#pragma once
// `agent run`: lends the agent's start-up the command line's services and runs it.

#include "base/result.hpp"
#include "cli/args/agent.hpp"
#include "cli/commands/context.hpp"

namespace commands::agent {

base::Status run(const Context& ctx, const args::AgentRunArgs& args);

}  // namespace commands::agent
