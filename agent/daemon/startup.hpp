#pragma once
// `agent run`: the agent's start-up, strictly in order on the main thread, then the main
// task until it ends, then the teardown.

#include "agent/daemon/options.hpp"
#include "base/result.hpp"

namespace agent::daemon {

// Worker threads of the agent's I/O context.
inline constexpr std::size_t kWorkers = 8;

// Returns when the main task ended: success after the interrupt, else the error.
base::Status run(const RunOptions& options, Hooks& hooks);

}  // namespace agent::daemon
