#include "agent/daemon/objects.hpp"

#include "agent/daemon/pins_report.hpp"

#include "agent/cluster/driver.hpp"
#include "agent/pairing/client.hpp"
#include "agent/peer/control.hpp"
#include "agent/cluster/transport.hpp"

#include "agent/cluster/rankservice.hpp"
#include "agent/launch/docker.hpp"
#include "core/launchtelemetry/scraper.hpp"
#include "core/launchtelemetry/telemetry.hpp"

namespace agent::daemon {

base::Result<SharedObjects> build_objects(ObjectInputs in, const Hooks& hooks) {
  auto pins = identity::PinStore::in(in.state_dir);
  report_pins(pins);
  // Read once here, off every I/O worker, so that a handshake always has a snapshot to decide
  // from; each reader after this re-reads only a changed file.
  (void)pins.current();
  auto window = std::make_shared<joining::JoinWindow>(runtime::std_clock());

  auto table =
      std::make_shared<fleet::LocalFleet>(fleet::LocalNode{.pins = pins, .facts = in.node}, runtime::std_clock());
  if (in.vitals) table->with_vitals(std::move(in.vitals));
  table->with_running(std::make_unique<fleet::vitals::DockerRunning>(hooks.runner));
  auto hello = peer::pair::own_hello(in.node->name.str());
  table->with_pairing(std::make_unique<pairing::PeerPairer>(in.identity, pins, runtime::std_clock(), hello));
  table->with_blocking(in.blocking);

  // Every consumer only reads its registry set, so one load serves them all.
  auto registries = std::make_shared<const registry::RegistrySet>(BASE_TRY(hooks.registries()));
  auto snapshot = BASE_TRY(hooks.host_snapshot());
  auto events = runtime::Broadcast<server::ServerMsg>::make(kFleetEventRoom);

  auto surface = std::make_shared<LaunchSurface>();
  surface->registries = registries;
  surface->node = in.node;
  surface->snapshot = snapshot;
  // The one rank host of this machine: its reservation is the machine's, whoever drives it.
  rankservice::RankServiceInputs rank;
  rank.registries = registries;
  rank.snapshot = snapshot;
  rank.node = in.node;
  rank.processes = hooks.runner;
  if (hooks.fabric) rank.rdma = hooks.fabric->rdma_devices();
  surface->rank_host = std::make_shared<rankservice::RankService>(std::move(rank));

  // Introduced as the fleet names this node, with its launch capability and accelerator.
  auto transport = std::make_shared<peertransport::PeerTransport>(pins, peer::control::control_intro(*table),
                                                                  in.identity, runtime::std_clock());
  std::shared_ptr<session::cluster_control::ClusterControl> driver;
  // The driver's own rank runs on the blocking pool.
  driver = std::make_shared<clusterdriver::ClusterDriver>(clusterdriver::DriverParts{
      .fleet = table, .host = surface->rank_host, .transport = transport, .self = in.identity->node_id(),
      .blocking = in.blocking});

  auto launch = std::make_shared<session::ops::LaunchDeps>();
  launch->registries = registries;
  launch->launcher = std::make_shared<const launcher::docker::DockerLauncher>(std::move(snapshot), hooks.runner);
  launch->node = in.node;
  launch->telemetry = std::make_shared<launchtelemetry::LaunchTelemetry>(
      hooks.runner, std::make_unique<launchtelemetry::HttpScraper>());
  launch->jobs = control::Jobs{&in.blocking, runtime::std_clock(), {}};

  // Where the dialler reaches each peer, for control requests to peers on ports of their own.
  auto reached = std::make_shared<ReachedPeers>();
  const auto [first_pause, longest_pause] = in.options.dial_pauses.value_or(std::pair{kFirstPause, kLongestPause});
  auto backoff = std::make_shared<DialBackoff>(first_pause, longest_pause);
  auto accepting = runtime::Watch<std::uint16_t>::make(0);
  auto state = std::make_shared<server::ServerState>(server::ServerState{
      .registries = registries,
      .token = in.token,
      .node = in.node,
      .events = events,
      .port = in.options.port,
      .dev_origins = in.options.dev_origins,
      .blocking = in.blocking,
      .launch = std::move(launch),
      .fleet = table,
      .join_window = window,
      .peer_accepting = accepting.subscribe(),
      .relay = std::make_shared<peer::control::ControlDriver>(
          pins, in.identity, table, ports::kPeer, runtime::std_clock(),
          [reached](const fleet::NodeId& node) { return reached->at(node); },
          peer::control::ControlDriver::Options{
              .pool = &in.blocking,
              .answered = [backoff](const fleet::NodeId& node) { backoff->heard_from(node); }}),
      .cluster = driver,
  });
  return SharedObjects{.node = std::move(in.node),
                       .events = std::move(events),
                       .surface = std::move(surface),
                       .state = std::move(state),
                       .pins = std::move(pins),
                       .join_window = std::move(window),
                       .fleet = std::move(table),
                       .identity = std::move(in.identity),
                       .reached = std::move(reached),
                       .backoff = std::move(backoff),
                       .pair_hello = std::move(hello),
                       .cluster = std::move(driver),
                       .peer_accepting = std::move(accepting)};
}

}  // namespace agent::daemon
