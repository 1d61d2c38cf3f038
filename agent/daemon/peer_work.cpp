#include "agent/daemon/peer_work.hpp"

#include "agent/bench/serve.hpp"
#include "agent/browser/session/ops/for_peer.hpp"
#include "agent/cluster/rank_serve.hpp"
#include "agent/launch/docker.hpp"
#include "agent/runtime/spawn.hpp"
#include "core/launchtelemetry/scraper.hpp"
#include "core/launchtelemetry/telemetry.hpp"

namespace agent::daemon {

namespace {

// Peers get a launcher and telemetry of their own, apart from the browser's, so that one
// side's statistics never disturb the other's.
std::shared_ptr<const session::ops::LaunchDeps> peer_control(const PeerWork& work) {
  if (!work.surface || !work.runner) return nullptr;
  auto deps = std::make_shared<session::ops::LaunchDeps>();
  deps->registries = work.surface->registries;
  deps->launcher = std::make_shared<const launcher::docker::DockerLauncher>(work.surface->snapshot, work.runner);
  deps->node = work.surface->node;
  deps->telemetry = std::make_shared<launchtelemetry::LaunchTelemetry>(
      work.runner, std::make_unique<launchtelemetry::HttpScraper>());
  deps->jobs = control::Jobs{work.pool, runtime::std_clock(), {}};
  return deps;
}

}  // namespace

std::shared_ptr<const PeerShared> peer_shared(const PeerWork& work) {
  auto shared = std::make_shared<PeerShared>();
  shared->pins = work.pins;
  shared->bench_disabled = work.bench_disabled;
  shared->bench = work.bench;
  shared->bench_machine = work.bench_machine;
  shared->pool = work.pool;
  shared->identity = work.identity;
  shared->fleet = work.fleet;
  // The request is moved on through its variant's move, which moves only the alternative it
  // holds; g++ 12 sees every alternative's move on each path and warns that a launch's
  // settings, in a request that is no launch, may be read unset.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  if (auto deps = peer_control(work))
    shared->control = [deps](msg::control::ControlReq req) { return session::ops::for_peer(deps, std::move(req)); };
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  shared->peer_port = work.peer_port;
  shared->reached = work.reached;
  shared->heard_from = [backoff = work.backoff](const fleet::NodeId& node) { backoff->heard_from(node); };
  // Served whether or not this node can launch: previews still render, and a prepare is
  // refused by the rank host itself with the reason this node cannot run models.
  if (work.surface) shared->rank_host = work.surface->rank_host;
  shared->bench_service = bench_serve::serve_frame;
  shared->rank_service = cluster::rank_serve::serve_frame;
  return shared;
}

void spawn_peer_work(const runtime::Executor& ex, PeerWork work) {
  (void)runtime::given(work.pool, "the peer work");
  auto shared = peer_shared(work);
  ListenerInputs listener{.pins = work.pins,
                          .join_open = [window = work.join_window] { return window && window->is_open(); },
                          .identity = work.identity,
                          .fleet = work.fleet,
                          .shared = shared,
                          .port = work.peer_port,
                          .join = work.join,
                          .pool = work.pool,
                          .accepting = work.accepting};
  runtime::spawn(ex, "peer listener", peer_listener(std::move(listener)));
  DiallerInputs dialler{.pins = work.pins,
                        .fleet = work.fleet,
                        .identity = work.identity,
                        .events = work.events,
                        .peer_port = work.peer_port,
                        .pool = work.pool,
                        .reached = work.reached,
                        .backoff = work.backoff};
  runtime::spawn(work.dial_on.value_or(ex), "fleet dialler", fleet_dialler(std::move(dialler)));
}

}  // namespace agent::daemon
