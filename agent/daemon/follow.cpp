/*
 * Carries a change of the machine's addresses to whatever names them. News wakes a settling loop,
 * whose pass reads the interfaces, updates the fleet, then tells discovery, the dialler and the
 * pages. The advertiser guards its beacon and addresses with one mutex, as calls may come from
 * different threads.
 */
#include "agent/daemon/follow.hpp"

#include <utility>

#include "agent/daemon/banner.hpp"
#include "agent/peer/dialler.hpp"
#include "agent/runtime/log.hpp"
#include "agent/runtime/spawn.hpp"

namespace agent::daemon {

base::Status FollowingAdvertiser::advertise(const discovery::Beacon& beacon) {
  std::lock_guard lock(mu_);
  announced_ = beacon;
  if (addresses_) announced_->addresses = *addresses_;
  return inner_->advertise(*announced_);
}

base::Status FollowingAdvertiser::withdraw() {
  std::lock_guard lock(mu_);
  // A later follow then only remembers its addresses and announces nothing.
  announced_.reset();
  return inner_->withdraw();
}

base::Status FollowingAdvertiser::follow(std::vector<boost::asio::ip::address> addresses) {
  std::lock_guard lock(mu_);
  addresses_ = std::move(addresses);
  // The comparison is by order too, so the same addresses ranked differently are announced anew.
  if (!announced_ || announced_->addresses == *addresses_) return {};
  announced_->addresses = *addresses_;
  return inner_->advertise(*announced_);
}

runtime::Task<> settled_passes(std::shared_ptr<runtime::Signal> news, runtime::SharedClock clock,
                               runtime::Clock::duration settle, std::function<runtime::Task<>()> pass) {
  for (;;) {
    auto waiting = news->wait();
    co_await std::move(waiting);
    // What comes meanwhile is one more notice on the signal, taken by the next wait.
    auto settling = clock->sleep_for(settle);
    co_await std::move(settling);
    // Awaited before the next wait, so passes never overlap.
    auto passing = pass();
    co_await std::move(passing);
  }
}

runtime::Task<> follow_addresses(FollowInputs in) {
  auto reading = in.pool->run_for(*in.clock, "reading this machine's addresses", housekeeping::kPassLimit,
                                  [fabric = in.fabric] { return fabric->raw_interfaces(); });
  auto read = co_await std::move(reading);
  // Fails on either the time limit or the read itself; the old addresses then stay until the next
  // news.
  if (!read.ok() || !read->ok()) co_return;
  auto reachable = ::fabric::reachable_addresses(**read);
  // Parsed before the next line moves the list into the fleet.
  auto announced = parse_addresses(reachable);
  if (!in.fleet->reachable_changed(std::move(reachable))) co_return;
  if (in.advertiser) {
    if (auto told = in.advertiser->follow(std::move(announced)); !told.ok())
      runtime::say_raw(fmt::format("could not advertise on this network: {}\n", told.error()));
  }
  // Peers that failed while this node was moving may answer at its new address.
  if (in.backoff) in.backoff->links_changed();
  auto telling = housekeeping::tell_rows(in.fleet, in.events, in.clock, *in.pool, {in.fleet->own_id()});
  co_await std::move(telling);
}

}  // namespace agent::daemon
