#pragma once
// Discovery over multicast DNS: this node's beacon advertised as a DNS-SD service, and the
// beacons of the other agents browsed for. The responder runs on an I/O context, its own
// thread's unless one is given; each browse has a thread that turns resolved services into
// beacons.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/discovery/beacon.hpp"
#include "agent/discovery/mdns/responder.hpp"

namespace discovery::mdns {

class MdnsDiscovery final : public Advertiser, public DiscoveryBrowser {
 public:
  // Starts the responder on a thread of its own. Fails with "starting the mDNS responder".
  static base::Result<std::unique_ptr<MdnsDiscovery>> create(ResponderOptions options = {});
  // Starts the responder on `io`, which the caller runs and which must outlive this object.
  static base::Result<std::unique_ptr<MdnsDiscovery>> create_on(boost::asio::io_context& io,
                                                                ResponderOptions options = {});
  // Releases the responder; nothing is withdrawn.
  ~MdnsDiscovery() override;

  base::Status advertise(const Beacon& beacon) override;
  base::Status withdraw() override;
  base::Result<BeaconReceiver> browse() override;

  // The full name of the service `advertise` last registered.
  std::optional<std::string> registered() const;

 private:
  struct OwnLoop;
  MdnsDiscovery(std::unique_ptr<OwnLoop> loop, std::shared_ptr<Responder> responder);

  std::unique_ptr<OwnLoop> loop_;
  std::shared_ptr<Responder> responder_;
  mutable std::mutex mu_;
  std::optional<std::string> registered_;
};

}  // namespace discovery::mdns
