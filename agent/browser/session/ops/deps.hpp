#pragma once
// What the session's launch, cluster and telemetry operations reach: the shared objects a
// browser session holds. Each operation turns one request message into the one message
// that answers it, a reply or an `error` carrying the request's id; none of them throws.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/identity/facts.hpp"
#include "agent/launch/control.hpp"
#include "agent/launch/launcher.hpp"
#include "core/launchstats.hpp"
#include "core/registry.hpp"
#include "protocol/msg.hpp"
#include "protocol/msg/server.hpp"

namespace session::ops {

using ClientMsg = msg::ClientMsg;
using ServerMsg = msg::server::ServerMsg;
using AgentError = msg::error::AgentError;

struct LaunchDeps {
  std::shared_ptr<const registry::RegistrySet> registries;
  launcher::SharedLauncher launcher;
  // The accelerator the cautions are for, and why this node cannot launch, if it cannot.
  identity::SharedFacts node = identity::no_facts();
  std::shared_ptr<launchstats::LaunchTelemetry> telemetry;  // none: statistics are not ready
  control::Jobs jobs;
  // Statistics and logs each run `docker` (and a scrape) on the blocking pool within this.
  runtime::Clock::duration telemetry_limit = std::chrono::seconds(20);

  // Launch control for one request over these objects.
  control::LocalControl local() const {
    return control::LocalControl{registries, launcher, node->cannot_launch, node->accelerator, jobs};
  }
};

// `error` answering request `id`.
ServerMsg error_reply(std::uint32_t id, AgentError error);

}  // namespace session::ops
