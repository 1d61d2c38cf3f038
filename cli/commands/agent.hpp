#pragma once
// `agent run`: lends the agent's start-up the command line's services and runs it.
// `agent token` and `agent status`: print the browser token (or replace it), and tell
// whether an agent serves this machine's browser and peer ports, with what to run when not.

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "cli/args/agent.hpp"
#include "cli/commands/context.hpp"

namespace commands::agent {

base::Status run(const Context& ctx, const args::AgentRunArgs& args);

base::Status token(const Context& c, const args::AgentTokenArgs& options);

// Probes the browser port and, when an agent answers there, the standard peer port (whatever
// port that agent was given); when nothing answers there, the agent's command line tells an
// agent on a peer port of its own from one kept off the standard port. Fails with "no agent
// is listening on 127.0.0.1:{port}".
base::Status status(const Context& c, const args::AgentStatusArgs& options);

// What to run when nothing listens on `port`, one hint per line.
std::string not_running_hints(std::uint16_t port, bool installed);

}  // namespace commands::agent
