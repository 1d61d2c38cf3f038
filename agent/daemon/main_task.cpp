#include "agent/daemon/main_task.hpp"

#include <utility>

#include "agent/daemon/bench_start.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/signal.hpp"

namespace agent::daemon {

runtime::Task<base::Status> main_task(MainInputs in) {
  if (in.options.no_discovery)
    runtime::say_raw("discovery disabled; add peers with `corvanectl peer add <host>`\n");
  else
    runtime::say_raw("discovery unavailable: mDNS discovery is not available in this build yet\n");

  // The bench host and its runner; the peer work serves `bench.host` once it lands.
  auto starting = start_bench(std::move(in.bench), in.id, in.objects.state ? in.objects.state->blocking : nullptr);
  [[maybe_unused]] auto bench = co_await std::move(starting);

  // The peer listener, fleet dialler and housekeeping loops are rooms still to come: say
  // so rather than leave a peer to wonder why nothing answers on the port.
  runtime::sayf("peer channel: not available in this build yet (nothing listens on port {})", in.options.peer_port);
  runtime::say("fleet: not available in this build yet (no peers are dialled or listed)");

  if (!in.listener) {
    // No interrupt handler in this mode: the signal ends the process by its default effect.
    runtime::Signal never(co_await runtime::asio::this_coro::executor);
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
