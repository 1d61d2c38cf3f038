#pragma once
// The ports the system listens on and dials by default, throughout the command line and
// the agent.

#include <cstdint>

namespace ports {

// The agent's loopback channel for the web control page.
inline constexpr std::uint16_t kBrowser = 34333;
// The agent's mutual-TLS channel to other agents.
inline constexpr std::uint16_t kPeer = 34334;
// Where the ranks of a multi-node launch rendezvous.
inline constexpr std::uint16_t kMaster = 29500;

}  // namespace ports
