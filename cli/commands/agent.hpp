#pragma once
// `agent token` and `agent status`: print the browser token (or replace it), and tell
// whether an agent serves this machine's browser and peer ports, with what to run when not.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "cli/args/agent.hpp"

namespace commands::agent {

base::Status token(const args::AgentTokenArgs& options);

// What `agent status` looks at besides the browser port: the peer port, which it always
// probes whatever port a running agent was given, and whether a service unit is installed.
struct StatusProbes {
  std::uint16_t peer_port = args::kPeerPort;
  std::chrono::milliseconds peer_timeout{300};
  std::function<std::optional<std::filesystem::path>()> installed_unit;
};
// The probes of this machine: the default peer port, this user's unit file.
StatusProbes host_probes();

// Writes every line to `out`; fails with "no agent is listening on 127.0.0.1:{port}".
base::Status status(const args::AgentStatusArgs& options, const StatusProbes& probes, std::FILE* out);
base::Status status(const args::AgentStatusArgs& options);

// What to run when nothing listens on `port`, one hint per line.
std::string not_running_hints(std::uint16_t port, bool installed);

}  // namespace commands::agent
