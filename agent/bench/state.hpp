#pragma once
// What start-up knows of benchmark jobs before the bench host exists: the configuration
// from `bench.yaml`, or why jobs are off.

#include <filesystem>
#include <optional>
#include <string>

#include "agent/bench/config.hpp"
#include "base/result.hpp"
#include "core/io/context.hpp"

namespace bench {

struct BenchState {
  std::string disabled;  // why benchmark jobs are off, when there is no configuration
  std::optional<::bench::config::BenchConfig> config;
  // The machine the bench host probes and runs its children on; it outlives the agent.
  io::context::HostContext* machine = nullptr;
};

// `bench.yaml` in `dir`: missing gives the reason that says how to enable jobs; present
// gives the configuration. A file that cannot be read, parsed or used stops the start.
base::Result<BenchState> bench_state(const std::filesystem::path& dir, io::context::HostContext* machine);

}  // namespace bench
