#pragma once
// Finding and stopping the containers this tool started on this machine, through the docker
// client and only by the names and labels of `docker::identity`. Shared by the command line's
// `stop`, `status` and `logs` and by the agent. A listing that docker refuses (daemon down, no
// permission) is an error, never an empty list, so nobody is told a container is gone when it
// may still run.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/io/context.hpp"
#include "core/io/process.hpp"

namespace docker::containers {

// The containers labelled with `recipe` (a recipe id, or an argument as typed), stopped ones
// too when `include_stopped`.
base::Result<std::vector<std::string>> for_recipe(io::process::ProcessRunner& runner, std::string_view recipe,
                                                  bool include_stopped);

// The names of every running managed container.
base::Result<std::vector<std::string>> managed(io::process::ProcessRunner& runner);

// One row per running managed container: name, status and image separated by TAB.
base::Result<std::vector<std::string>> managed_status(io::process::ProcessRunner& runner);

// Whether a container of exactly this name may exist: true when docker lists it, and when
// docker answered but could not tell. An error only when docker cannot start.
base::Result<bool> may_exist(io::process::ProcessRunner& runner, std::string_view name);

enum class StopResult { Stopped, NotRunning, Failed };
struct StopOutcome {
  StopResult result = StopResult::Stopped;
  std::string detail;  // docker's own words when it failed, trimmed
};
// Stops one container; a container already gone is NotRunning. An error only when docker
// cannot start.
base::Result<StopOutcome> stop(io::process::ProcessRunner& runner, std::string_view name);

// Stops each container in order; a container already gone is only a notice. Every name is
// tried even after a failure, and the failures are summed up in the error.
base::Status stop_each(io::context::HostContext& host, const std::vector<std::string>& names);

// Lines (ending at a line feed, a carriage return before it dropped), trimmed, empty ones
// dropped.
std::vector<std::string> trimmed_lines(std::string_view text);
// Lines that are not blank, kept as they are.
std::vector<std::string> nonblank_lines(std::string_view text);

}  // namespace docker::containers
