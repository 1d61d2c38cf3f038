#pragma once
// `stop`, `status` and `logs`: the commands that act on the containers this tool started on
// this machine. They drive the `docker` client directly, never a running agent, and find
// their containers through the shared container lookup.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/recipe.hpp"
#include "cli/commands/context.hpp"
#include "base/result.hpp"
#include "core/io/context.hpp"

namespace commands::status {

// Turns a recipe argument as typed into the recipe id its containers are labelled with.
using Resolver = std::function<base::Result<std::string>(std::string_view)>;

// The handlers of the command line: the docker client, notices on standard output,
// per-container failures on standard error, and the recipe resolution of the configured
// registries.
base::Status stop(const Context& c, const args::StopArgs& a);
base::Status status(const Context& c);
base::Status logs(const Context& c, const args::LogsArgs& a);

// The same handlers with the recipe resolution given.
base::Status stop(io::context::HostContext& host, const Resolver& resolve, const args::StopArgs& a);
base::Status status(io::context::HostContext& host);
base::Status logs(io::context::HostContext& host, const Resolver& resolve, const args::LogsArgs& a);

// Resolves to the id of the recipe the argument names, across the built-in set and the
// remote registries configured for `c`; the resolution error (with its suggestions) when it
// names none.
Resolver recipe_resolver(const Context& c);

// Picks the one container of the launch and streams its log to the terminal.
base::Status show_logs(io::process::ProcessRunner& runner, const args::LogsArgs& a, std::string_view recipe_id);

// The status table for the rows of the status listing (name, status and image separated
// by TAB): columns padded to 40 and 24 characters, longer values pushing the rest right.
std::string status_table(const std::vector<std::string>& rows);

base::Error docker_logs_failed(int code);

}  // namespace commands::status
