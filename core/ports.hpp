#pragma once
// The ports the system listens on and dials by default, throughout the command line and
// the agent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ports {

// The agent's loopback channel for the web control page.
inline constexpr std::uint16_t kBrowser = 34333;
// The agent's mutual-TLS channel to other agents.
inline constexpr std::uint16_t kPeer = 34334;
// Where the ranks of a multi-node launch rendezvous.
inline constexpr std::uint16_t kMaster = 29500;

// The peer port that the `agent run` serving the browser port `browser_port` was started
// with, as the running processes' command lines show it (the standard one when it was given
// none): what tells an agent on a peer port of its own from one kept off the standard port.
// Nothing when no such command line is seen, or those seen disagree.
std::optional<std::uint16_t> started_peer_port(const std::vector<std::vector<std::string>>& command_lines,
                                               std::uint16_t browser_port);

}  // namespace ports
