#pragma once
// The one place that knows which interface reader this build's host needs.

#include <memory>

#include "agent/discovery/fabric.hpp"
#include "core/io/process.hpp"

namespace fabric::platform {

// The reader of this host's interfaces: the macOS commands on a Mac, the kernel's tables
// elsewhere. `runner` starts the commands and must outlive the reader.
std::unique_ptr<FabricProvider> provider(io::process::ProcessRunner& runner);

}  // namespace fabric::platform
