#pragma once
// Discovery over multicast DNS: this node's beacon advertised as a DNS-SD service, and the
// beacons of the other agents browsed for. The responder runs on the executor it is given
// (the agent's runtime, or a command's own one-thread runtime); a browse turns resolved
// services into beacons right there and hands them on through a bounded channel.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/discovery/beacon.hpp"
#include "agent/discovery/mdns/responder.hpp"
#include "agent/runtime/asio.hpp"

namespace discovery::mdns {

class MdnsDiscovery final : public Advertiser, public DiscoveryBrowser {
 public:
  // Starts the responder on `ex`, whose context must outlive this object. Fails with
  // "starting the mDNS responder" (its port cannot be bound); a machine without a network
  // yet is no failure.
  static base::Result<std::unique_ptr<MdnsDiscovery>> create(const runtime::Executor& ex,
                                                             ResponderOptions options = {});
  // Stops the responder; nothing is withdrawn (no goodbye is sent).
  ~MdnsDiscovery() override;

  base::Status advertise(const Beacon& beacon) override;
  base::Status withdraw() override;
  void links_changed() override;
  // A channel of `room` beacons (`kBeaconRoom` for the interface's `browse`); the pinned
  // nodes' own instances also keep their place in the responder's cache.
  base::Result<BeaconReceiver> browse(Pinned pinned) override;
  BeaconReceiver browse(std::size_t room, Pinned pinned);

  // Whether no interface could carry mDNS when it started: discovery begins when one comes.
  bool waiting_for_network() const { return responder_->waiting_for_network(); }

  // The full name of the service `advertise` last registered.
  std::optional<std::string> registered() const;

 private:
  explicit MdnsDiscovery(std::shared_ptr<Responder> responder);

  std::shared_ptr<Responder> responder_;
  mutable std::mutex mu_;
  std::optional<std::string> registered_;
};

// What a browse for `pinned` favours: a pinned node's own instance, whose TXT names the node
// and whose instance and host names are the ones that node advertises, so that made-up
// instances naming a pinned node claim one place at most, the node's own. Nothing is
// favoured when `pinned` is empty.
Favoured favour_pinned(Pinned pinned);

// The beacon a resolved service stands for; nothing when its TXT names no node. A TXT
// value that is missing or not UTF-8 reads as empty.
std::optional<Beacon> beacon_of(const Resolved& service);

}  // namespace discovery::mdns
