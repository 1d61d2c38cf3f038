#pragma once
// Whether this node can launch models, decided once at start-up: the reason it cannot, or
// nothing. The container runtime probe runs on the blocking pool with a time limit, so a
// wedged Docker daemon delays the start by that limit at most.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "core/io/process.hpp"

namespace agent::daemon {

inline constexpr const char* kClientModeReason =
    "this agent runs in --client mode: it can discover, pair and monitor, but it will not run a model";

// `docker info --format {{.ServerVersion}}`.
std::vector<std::string> docker_probe_argv();

// The reason for what the probe gave: a start error, a non-zero exit, or none for success.
std::optional<std::string> reason_from_probe(const base::Result<io::process::ProcessOutput>& probe);

struct ProbeLimits {
  runtime::Clock::duration docker = std::chrono::seconds(10);
  runtime::Clock::duration nvidia = std::chrono::seconds(10);
};

// With `client` the client-mode reason and no probe; otherwise the probe's reason, or
// "the docker daemon did not answer: …" when it did not finish in time.
runtime::Task<std::optional<std::string>> launch_capability(bool client, io::process::SharedProcessRunner runner,
                                                            runtime::BlockingPool& pool, runtime::Clock& clock,
                                                            runtime::Clock::duration limit);

}  // namespace agent::daemon
