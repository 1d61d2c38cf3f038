#pragma once
// What start-up knows of benchmark jobs before the bench host exists: why they are off.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace agent::daemon {

struct BenchState {
  std::string disabled;  // why benchmark jobs are off, as the bench line shows it
};

// `bench.yaml` in `dir`: missing gives the reason that says how to enable jobs; present
// gives the reason that this build cannot run them. A file whose presence cannot be told
// is an error.
base::Result<BenchState> bench_state(const std::filesystem::path& dir);

}  // namespace agent::daemon
