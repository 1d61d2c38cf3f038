#pragma once
// What `agent run` was asked for, and what start-up borrows from the command line: the
// services that live above the agent library (the state directory, the registry list,
// the host snapshot, the doctor's wording) and the host seams it talks through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/daemon/credentials.hpp"
#include "agent/discovery/beacon.hpp"
#include "agent/discovery/fabric.hpp"
#include "agent/runtime/asio.hpp"
#include "base/result.hpp"
#include "core/host.hpp"
#include "core/io/context.hpp"
#include "core/io/fs.hpp"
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
  // The fleet dialler's first and longest pause for a peer that failed; absent, its own
  // (tests make them short, through `CORVANECTL_DIAL_PAUSES`).
  std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> dial_pauses;
};

// One discovery object seen through both of its faces.
struct Discovery {
  std::shared_ptr<discovery::Advertiser> advertiser;
  std::shared_ptr<discovery::DiscoveryBrowser> browser;
  // No network could carry it yet: it begins when one comes.
  bool waiting = false;
};

// Makes the discovery object on the runtime's executor; its error's own message is what the
// agent prints.
using DiscoveryFactory = std::function<base::Result<Discovery>(const runtime::Executor&)>;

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
  io::fs::SharedFileSystem files;
  // This machine's display name, as the fleet lists it and discovery advertises it.
  std::function<fleet::DisplayName()> display_name;
  // The directory whose file system's free space the vitals report.
  std::function<std::filesystem::path()> disk_path;
  // Absent: discovery is disabled.
  DiscoveryFactory discovery;
  // Whether standard error is a terminal, asked after the log redirect.
  std::function<bool()> stderr_is_terminal;
};

}  // namespace agent::daemon
