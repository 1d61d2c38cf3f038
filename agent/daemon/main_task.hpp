#pragma once
// The agent's main task: it starts the optional services and the long-running tasks, then
// serves the browser channel until the interrupt signal (or, with no browser listener,
// waits for ever).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/browser/server.hpp"
#include "agent/daemon/background.hpp"
#include "agent/bench/state.hpp"
#include "agent/peer/listener.hpp"
#include "agent/daemon/objects.hpp"
#include "agent/discovery/fabric.hpp"
#include "agent/runtime/asio.hpp"
#include "protocol/fleet.hpp"

namespace agent::daemon {

struct MainInputs {
  RunOptions options;
  bench::BenchState bench;
  std::vector<boost::asio::ip::address> advertised;
  // This node's facts travel in `objects.node`.
  SharedObjects objects;
  std::optional<server::Listener> listener;  // absent with --no-browser
  server::ServeOptions serve;
  // Absent: discovery is disabled; `--no-discovery` never calls it.
  DiscoveryFactory discovery;
  // Starts the programs of the launcher peers drive; none answers their control `not_ready`.
  io::process::SharedProcessRunner runner;
  // Reads the machine's interfaces again as its addresses change; none: they stay as read
  // at the start.
  std::shared_ptr<fabric::FabricProvider> fabric;
  // Where the fleet dialler runs (`Runtime::lone`); on the main task's context when absent.
  std::optional<runtime::Executor> dial_on;
};

runtime::Task<base::Status> main_task(MainInputs in);

}  // namespace agent::daemon
