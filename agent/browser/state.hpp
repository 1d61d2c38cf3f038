#pragma once
// The browser channel's shared state, built once at start-up and only read afterwards;
// each connection holds a reference to it. A service left out answers its messages as
// having none.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/cluster/control.hpp"
#include "agent/browser/session/remote.hpp"
#include "agent/fleet/view.hpp"
#include "agent/identity/facts.hpp"
#include "agent/browser/session/ops/deps.hpp"
#include "agent/pairing/window.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/watch.hpp"
#include "core/registry.hpp"
#include "protocol/msg/server.hpp"

namespace server {

using ServerMsg = msg::server::ServerMsg;
using EventSender = runtime::Broadcast<ServerMsg>::Sender;

struct ServerState {
  std::shared_ptr<const registry::RegistrySet> registries;
  std::optional<std::string> token;  // absent with --no-browser: never served then
  // This node as the greeting tells it: whether it may launch, and why not.
  identity::SharedFacts node = identity::no_facts();
  EventSender events;
  std::uint16_t port = 0;  // the Host header must name this port
  bool dev_origins = false;
  // Where recipe reads, listings and pin writes go, never onto the connection's worker.
  runtime::BlockingPool& blocking;
  // Launch control and launch telemetry; null answers their requests `not_ready`.
  std::shared_ptr<const session::ops::LaunchDeps> launch;
  // The node list and the pairing actions; null lists nothing and answers the rest `not_ready`.
  std::shared_ptr<fleet::FleetView> fleet;
  // Shared with the peer listener; null answers minting `not_ready`.
  std::shared_ptr<joining::JoinWindow> join_window;
  // The port the peer listener has bound, 0 until it has; none counts as not accepting.
  std::optional<runtime::Watch<std::uint16_t>::Receiver> peer_accepting;
  // What a pending pairing's deadline and the limits on blocking work are measured on.
  runtime::SharedClock clock = runtime::std_clock();
  // Requests for other machines; none: they are answered `not_routable`.
  std::shared_ptr<session::remote::ControlRelay> relay;
  // The multi-node ceremonies; none: they are answered `not_ready`.
  std::shared_ptr<session::cluster_control::ClusterControl> cluster;
};

}  // namespace server
