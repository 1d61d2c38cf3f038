#pragma once
// The browser channel's shared state, built once at start-up and only read afterwards;
// each connection holds a reference to it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/runtime/broadcast.hpp"
#include "core/registry.hpp"
#include "protocol/msg/server.hpp"

namespace server {

using ServerMsg = msg::server::ServerMsg;
using EventSender = runtime::Broadcast<ServerMsg>::Sender;

struct ServerState {
  std::shared_ptr<const registry::RegistrySet> registries;
  std::optional<std::string> token;  // absent with --no-browser: never served then
  std::string accelerator;
  std::optional<std::string> can_launch_reason;
  EventSender events;
  std::uint16_t port = 0;  // the Host header must name this port
  bool dev_origins = false;
};

}  // namespace server
