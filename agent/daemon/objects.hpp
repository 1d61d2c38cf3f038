#pragma once
// The agent's shared objects, built once at start-up and handed out by reference counting.
// Rooms still to come (fleet table, join window, cluster driver, launchers, control relay)
// join here as they land; until then their parts of the agent say they are not there.

#include <memory>
#include <optional>
#include <string>

#include "agent/browser/state.hpp"
#include "agent/daemon/options.hpp"
#include "core/host.hpp"
#include "core/registry.hpp"

namespace agent::daemon {

// What peers holding the control grant drive on this node.
struct LaunchSurface {
  std::shared_ptr<const registry::RegistrySet> registries;
  std::string accelerator;
  std::optional<std::string> can_launch_reason;
  // The launcher's host facts, taken once at start-up.
  host::HostSnapshot snapshot;
};

// Room for this many fleet events per subscriber before the slowest loses the oldest.
inline constexpr std::size_t kFleetEventRoom = 256;

struct SharedObjects {
  server::EventSender events;
  std::shared_ptr<const LaunchSurface> surface;
  std::shared_ptr<const server::ServerState> state;
};

struct ObjectInputs {
  const RunOptions& options;
  std::optional<std::string> token;
  std::string accelerator;
  std::optional<std::string> can_launch_reason;
  runtime::BlockingPool* blocking = nullptr;
};

// Fails when the registry list or the host snapshot cannot be loaded.
base::Result<SharedObjects> build_objects(const ObjectInputs& in, const Hooks& hooks);

}  // namespace agent::daemon
