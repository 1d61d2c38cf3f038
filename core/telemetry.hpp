#pragma once
// What this machine's accelerator is, asked of the driver through the process seam so
// that commands and the agent share one query and tests need no GPU.

#include <optional>
#include <string>

#include "core/io/process.hpp"

namespace telemetry {

// The name of the first GPU the device query reports, trimmed; nothing when `nvidia-smi`
// cannot be started, exits unsuccessfully or names no device.
std::optional<std::string> accelerator_name(io::process::ProcessRunner& runner);

}  // namespace telemetry
