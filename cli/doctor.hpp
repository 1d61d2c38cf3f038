#pragma once
// `doctor`: inspects what would stop a launch, the agent or the fleet, prints one report
// line per check and fails when any check found a problem.

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "agent/discovery/fabric.hpp"
#include "cli/args/agent.hpp"
#include "base/result.hpp"
#include "core/io/process.hpp"

namespace doctor {

// What the checks reach the host through. The ports are the agent's defaults except
// in tests, which cannot count on those being free.
struct Probes {
  io::process::ProcessRunner& runner;
  fabric::FabricProvider& fabric;
  std::uint16_t browser_port = args::kBrowserPort;
  std::uint16_t peer_port = args::kPeerPort;
};

// Writes the report to `out`; fails with "{n} problem(s) found — see the report above".
base::Status run(const Probes& probes, std::FILE* out);

// Whether a TCP connection to 127.0.0.1:`port` opens within `timeout`; closed at once.
bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

// The other recipe tool's default registry, whose presence in its configuration
// means the tool is redirected to recipes this maker does not control.
inline constexpr const char* kOtherToolRegistry = "tarnhook-labs/recipe-index";

}  // namespace doctor
