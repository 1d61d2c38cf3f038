#pragma once
// `doctor`: inspects what would stop a launch, the agent or the fleet, prints one report
// line per check and fails when any check found a problem.

#include <cstdint>

#include "agent/fabric.hpp"
#include "cli/args/agent.hpp"
#include "cli/commands/context.hpp"
#include "core/ports.hpp"
#include "base/result.hpp"

namespace doctor {

// What the checks reach beyond the host context. The ports are the agent's defaults except
// in tests, which cannot count on those being free.
struct Probes {
  fabric::FabricProvider& fabric;
  std::uint16_t browser_port = ports::kBrowser;
  std::uint16_t peer_port = ports::kPeer;
};

// Writes the report to standard output; fails with "{n} problem(s) found — see the report
// above".
base::Status run(const commands::Context& c, const Probes& probes);

// The other recipe tool's default registry, whose presence in its configuration
// means the tool is redirected to recipes this maker does not control.
inline constexpr const char* kOtherToolRegistry = "tarnhook-labs/recipe-index";

}  // namespace doctor
