#include "agent/daemon/main_task.hpp"

#include <utility>

#include "agent/runtime/log.hpp"
#include "agent/runtime/signal.hpp"

namespace agent::daemon {

runtime::Task<base::Status> main_task(MainInputs in) {
  std::optional<Discovery> found;
  if (in.options.no_discovery) {
    runtime::say_raw("discovery disabled; add peers with `corvanectl peer add <host>`\n");
  } else if (!in.discovery) {
    runtime::say_raw("discovery unavailable: mDNS discovery is not available in this build yet\n");
  } else if (auto made = in.discovery(); !made.ok()) {
    runtime::say_raw(fmt::format("discovery unavailable: {}\n", made.error()));
  } else {
    found = std::move(*made);
  }

  runtime::say_raw(fmt::format("bench: disabled \u2014 {}\n", in.bench.disabled));

  // The peer listener and the fleet dialler are rooms still to come: say so rather than
  // leave a peer to wonder why nothing answers on the port.
  runtime::sayf("peer channel: not available in this build yet (nothing listens on port {})", in.options.peer_port);
  runtime::say("fleet: peers are not dialled in this build yet (paired machines are listed as unreachable)");

  auto ex = co_await runtime::asio::this_coro::executor;
  const auto& fleet = in.objects.fleet;
  discovery::Beacon own{
      .id = fleet->own_id(),
      .name = fleet->local().name,
      .can_launch = !in.can_launch_reason,
      .accelerator = in.accelerator,
      .addresses = in.advertised,
      .port = in.options.peer_port,
  };
  if (auto* pool = in.objects.state->blocking)
    spawn_all(ex, *pool, runtime::std_clock(), fleet, in.objects.events, std::move(found), std::move(own));

  if (!in.listener) {
    // No interrupt handler in this mode: the signal ends the process by its default effect.
    runtime::Signal never(ex);
    co_await never.wait();
    co_return base::Status{};
  }
  // Made before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
  auto serving =
      server::serve(std::move(*in.listener), in.objects.state, server::shutdown_signal(), std::move(in.serve));
  auto served = co_await std::move(serving);
  co_return served;
}

}  // namespace agent::daemon
