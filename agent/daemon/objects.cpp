#include "agent/daemon/objects.hpp"

#include "agent/launch/docker.hpp"
#include "core/launchtelemetry/scraper.hpp"
#include "core/launchtelemetry/telemetry.hpp"

namespace agent::daemon {

base::Result<SharedObjects> build_objects(const ObjectInputs& in, const Hooks& hooks) {
  // Every consumer only reads its registry set, so one load serves them all.
  auto registries = std::make_shared<const registry::RegistrySet>(BASE_TRY(hooks.registries()));
  auto snapshot = BASE_TRY(hooks.host_snapshot());
  auto events = runtime::Broadcast<server::ServerMsg>::make(kFleetEventRoom);

  auto surface = std::make_shared<LaunchSurface>();
  surface->registries = registries;
  surface->accelerator = in.accelerator;
  surface->can_launch_reason = in.can_launch_reason;
  surface->snapshot = snapshot;

  auto launch = std::make_shared<session::ops::LaunchDeps>();
  launch->registries = registries;
  launch->launcher = std::make_shared<const launcher::docker::DockerLauncher>(std::move(snapshot), hooks.runner);
  launch->accelerator = in.accelerator;
  launch->can_launch_reason = in.can_launch_reason;
  launch->telemetry = std::make_shared<launchtelemetry::LaunchTelemetry>(
      hooks.runner, std::make_unique<launchtelemetry::HttpScraper>());
  launch->jobs = control::Jobs{in.blocking, runtime::std_clock(), {}};

  auto state = std::make_shared<server::ServerState>(server::ServerState{
      .registries = registries,
      .token = in.token,
      .accelerator = in.accelerator,
      .can_launch_reason = in.can_launch_reason,
      .events = events,
      .port = in.options.port,
      .dev_origins = in.options.dev_origins,
      .blocking = in.blocking,
      .launch = in.blocking ? std::move(launch) : nullptr,
  });
  return SharedObjects{std::move(events), std::move(surface), std::move(state)};
}

}  // namespace agent::daemon
