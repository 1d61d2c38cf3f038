/*
 * Picks the reader at compile time: Apple builds hand `runner` to theirs, all others take the
 * Linux reader and ignore it.
 */
#include "agent/discovery/fabric/platform.hpp"

#include "agent/discovery/fabric/linux.hpp"
#include "agent/discovery/fabric/macos.hpp"

namespace fabric::platform {

std::unique_ptr<FabricProvider> provider([[maybe_unused]] io::process::ProcessRunner& runner) {
#if defined(__APPLE__)
  return std::make_unique<macos::MacFabric>(runner);
#else
  return std::make_unique<linux::LinuxFabric>();
#endif
}

}  // namespace fabric::platform
