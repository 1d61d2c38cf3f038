#pragma once
// This node's addresses following the machine's while the agent runs. An address gained or
// lost (a lease that changed, a laptop moved to another network, a service started before
// its network came) changes what discovery announces, what the node's own row lists and what
// its introductions name, a moment after the link watch tells of it, where they would
// otherwise name what the machine had at the start until a restart.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/discovery/beacon.hpp"
#include "agent/discovery/fabric.hpp"
#include "agent/fleet/housekeeping.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "agent/runtime/signal.hpp"

namespace agent::daemon {

class DialBackoff;

// What discovery announces of this node: the beacon `advertise` is given, with the addresses
// `follow` last told of in place of its own, announced anew whenever they change once
// something is announced. Any thread; the discovery object's calls never wait.
class FollowingAdvertiser final : public discovery::Advertiser {
 public:
  explicit FollowingAdvertiser(std::shared_ptr<discovery::Advertiser> inner) : inner_(std::move(inner)) {}

  base::Status advertise(const discovery::Beacon& beacon) override;
  base::Status withdraw() override;
  void links_changed() override { inner_->links_changed(); }
  // The machine's reachable addresses now, best first.
  base::Status follow(std::vector<boost::asio::ip::address> addresses);

 private:
  const std::shared_ptr<discovery::Advertiser> inner_;
  std::mutex mu_;  // held across the inner calls, which only queue work: none can overtake another
  std::optional<discovery::Beacon> announced_;
  std::optional<std::vector<boost::asio::ip::address>> addresses_;
};

// Waits for `news`, lets the burst behind it settle for `settle`, runs `pass`, and waits
// again: however much news comes (a host whose containers come and go gains and loses
// addresses by the hundred), one pass at most per settle period. Never completes.
runtime::Task<> settled_passes(std::shared_ptr<runtime::Signal> news, runtime::SharedClock clock,
                               runtime::Clock::duration settle, std::function<runtime::Task<>()> pass);

struct FollowInputs {
  std::shared_ptr<::fabric::FabricProvider> fabric;
  SharedFleet fleet;
  FleetEvents events;
  // Absent without discovery.
  std::shared_ptr<FollowingAdvertiser> advertiser;
  std::shared_ptr<DialBackoff> backoff;
  runtime::SharedClock clock;
  runtime::BlockingPool* pool = nullptr;
};

// One look at the machine's reachable addresses (read on the pool: the reader looks at files
// under /sys): when they changed, the fleet takes them, discovery announces them (withdrawing
// the lost ones), the pages are told of the own row, and the dialler's pauses end.
runtime::Task<> follow_addresses(FollowInputs in);

}  // namespace agent::daemon
