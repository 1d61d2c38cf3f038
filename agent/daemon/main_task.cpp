#include "agent/daemon/main_task.hpp"

#include <functional>
#include <utility>

#include "agent/bench/start.hpp"
#include "agent/daemon/banner.hpp"
#include "agent/daemon/follow.hpp"
#include "agent/discovery/fabric.hpp"
#include "agent/discovery/links.hpp"
#include "agent/fleet/housekeeping.hpp"
#include "agent/pairing/join.hpp"
#include "agent/daemon/peer_work.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"

namespace agent::daemon {

namespace {

// How long the link watch lets a burst of news settle: a link that comes back brings its
// addresses and routes within it.
constexpr std::chrono::milliseconds kAddressSettle{500};

}  // namespace

runtime::Task<base::Status> main_task(MainInputs in) {
  auto ex = co_await runtime::asio::this_coro::executor;
  std::optional<Discovery> found;
  if (in.options.no_discovery || !in.discovery) {
    runtime::say_raw(kNoDiscovery);
  } else if (auto made = in.discovery(ex); !made.ok()) {
    runtime::say_raw(fmt::format("discovery unavailable: {}\n", made.error()));
  } else {
    found = std::move(*made);
    if (found->waiting) runtime::say_raw(kDiscoveryWaits);
  }
  // What is announced follows the machine's addresses from here on.
  std::shared_ptr<FollowingAdvertiser> advertiser;
  if (found) found->advertiser = advertiser = std::make_shared<FollowingAdvertiser>(found->advertiser);

  // The bench host and its runner, served to peers holding the bench grant.
  io::context::HostContext* bench_machine = in.bench.machine;
  const identity::NodeFacts& me = *in.objects.node;
  auto starting = bench::start_bench(std::move(in.bench), me.id, in.objects.state->blocking);
  auto bench = co_await std::move(starting);
  std::optional<std::string> bench_refusal;
  if (!bench.host) bench_refusal = bench.disabled;

  const auto& fleet = in.objects.fleet;
  spawn_peer_work(ex, PeerWork{
                          .pins = in.objects.pins,
                          .bench_disabled = std::move(bench_refusal),
                          .bench = bench.host,
                          .bench_machine = bench_machine,
                          .fleet = fleet,
                          .identity = in.objects.identity,
                          .events = in.objects.events,
                          .join_window = in.objects.join_window,
                          .accepting = in.objects.peer_accepting,
                          .surface = in.objects.surface,
                          .peer_port = in.options.peer_port,
                          .runner = in.runner,
                          .pool = &in.objects.state->blocking,
                          .join =
                              [id = in.objects.identity, pins = in.objects.pins, window = in.objects.join_window,
                               hello = in.objects.pair_hello,
                               pool = &in.objects.state->blocking](peer::link::TlsStream& stream) {
                                return join::serve_join(stream, id, pins, window, join::JoinOptions{.hello = hello, .pool = pool});
                              },
                          .reached = in.objects.reached,
                          .backoff = in.objects.backoff,
                          .dial_on = in.dial_on,
                      });
  discovery::Beacon own{
      .id = me.id,
      .name = me.name,
      .can_launch = me.can_launch(),
      .accelerator = me.accelerator,
      .addresses = in.advertised,
      .port = in.options.peer_port,
  };
  // A link of this machine that comes back ends the dialler's pauses: the peers it failed to
  // reach while it was away answer again, and they are pausing too until this node calls.
  // And this node is announced again there: a link down and up between two looks at the
  // interfaces would otherwise go unnoticed by discovery.
  std::function<void()> back = [backoff = in.objects.backoff, advertiser] {
    backoff->links_changed();
    if (advertiser) advertiser->links_changed();
  };
  // And the addresses this node announces, lists and introduces itself with follow the
  // machine's, once a burst of news has settled. A carrier that comes back is news too: an
  // address gained while the cable was out becomes usable then, and nothing else tells of it.
  auto address_news = std::make_shared<runtime::Signal>(ex);
  if (in.fabric) {
    FollowInputs follow{.fabric = in.fabric,
                        .fleet = fleet,
                        .events = in.objects.events,
                        .advertiser = advertiser,
                        .backoff = in.objects.backoff,
                        .clock = runtime::std_clock(),
                        .pool = &in.objects.state->blocking};
    runtime::spawn(ex, "address follower",
                   settled_passes(address_news, runtime::std_clock(), kAddressSettle,
                                  [follow = std::move(follow)] { return follow_addresses(follow); }));
  }
  // And this machine's own addresses, gained or lost, are what no announcement may aim it at:
  // told at once, before a beacon naming a new one is folded in. A sighting that already
  // names one leaves the list, and open pages are told.
  std::function<void()> addressed = [ex, fleet, events = in.objects.events, pool = &in.objects.state->blocking,
                                     address_news] {
    address_news->notify();
    auto now = fabric::host_addresses();
    if (!now.ok()) return;
    auto dropped = fleet->own_addresses_changed(*now);
    if (dropped.empty()) return;
    runtime::spawn(ex, "own address rows",
                   housekeeping::tell_rows(fleet, events, runtime::std_clock(), *pool, std::move(dropped)));
  };
  runtime::spawn(ex, "link watch",
                 discovery::links::watch(std::move(back), *runtime::std_clock(), kAddressSettle, std::move(addressed)));
  spawn_all(ex, in.objects.state->blocking, runtime::std_clock(), fleet, in.objects.events, std::move(found), std::move(own));

  if (!in.listener) {
    // No interrupt handler in this mode: the signal ends the process by its default effect.
    runtime::Signal never(ex);
    co_await never.wait();
    co_return base::Status{};
  }
  auto serving =
      server::serve(std::move(*in.listener), in.objects.state, server::shutdown_signal(), std::move(in.serve));
  auto served = co_await std::move(serving);
  co_return served;
}

}  // namespace agent::daemon
