#pragma once
// What `agent run` was asked for, and what start-up borrows from the command line: the
// services that live above the agent library (the state directory, the registry list,
// the host snapshot, the doctor's wording) and the host seams it talks through.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/daemon/credentials.hpp"
#include "agent/discovery/fabric.hpp"
#include "base/result.hpp"
#include "core/host.hpp"
#include "core/io/context.hpp"
#include "core/io/process.hpp"
#include "core/ports.hpp"
#include "core/registry.hpp"
#include "protocol/fleet.hpp"

namespace agent::daemon {

struct RunOptions {
  std::uint16_t port = ports::kBrowser;
  std::uint16_t peer_port = ports::kPeer;
  bool dev_origins = false;
  bool client = false;
  bool no_discovery = false;
  bool no_browser = false;
  std::optional<std::filesystem::path> log_file;
};

struct Hooks {
  // The state directory, resolved and made usable.
  std::function<base::Result<std::filesystem::path>()> state_dir;
  // The built-in recipes with the configured remote registries.
  std::function<base::Result<registry::RegistrySet>()> registries;
  std::function<base::Result<host::HostSnapshot>()> host_snapshot;
  // The cluster address line from this node's addresses, or why they could not be read.
  std::function<std::string(const base::Result<std::vector<fleet::NodeAddress>>&)> cluster_line;
  std::shared_ptr<Credentials> credentials;
  io::process::SharedProcessRunner runner;
  std::shared_ptr<fabric::FabricProvider> fabric;
  // The machine itself, for what probes it and starts children on it (the bench host).
  io::context::HostContext* machine = nullptr;
  // Whether standard error is a terminal, asked after the log redirect.
  std::function<bool()> stderr_is_terminal;
};

}  // namespace agent::daemon
