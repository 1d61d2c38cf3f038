#pragma once
// A small multicast DNS responder and browser: answers for the services it publishes on
// every usable IPv4 interface (multicast queries and legacy unicast ones), announces them
// and says goodbye, and browses for a service type, reporting resolved and departed
// instances. Everything runs on the given I/O context, serialised by a strand; the public
// operations may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent/discovery/channel.hpp"
#include "agent/discovery/mdns/cache.hpp"
#include "agent/discovery/mdns/records.hpp"
#include "base/result.hpp"

namespace discovery::mdns {

struct ResponderOptions {
  std::uint16_t port = 5353;
  // Interfaces to use, by name; empty: every interface that is up and carries multicast.
  std::vector<std::string> interfaces;
  // Announcements repeat three times this far apart.
  std::chrono::milliseconds announce_interval{1000};
  // Browse queries start one second apart and double up to this; instances are refreshed
  // by the answers, so it stays well inside the fleet's two minutes.
  std::chrono::milliseconds query_interval_max{60000};
  std::chrono::milliseconds tick{250};
};

class Responder {
 public:
  // Opens the socket, joins the mDNS group on each interface and starts listening; fails
  // when the socket cannot be bound or no interface could join.
  static base::Result<std::shared_ptr<Responder>> start(boost::asio::io_context& io, ResponderOptions options = {});
  virtual ~Responder() = default;

  // Publishes (or replaces) a service and announces it.
  virtual void publish(Service service) = 0;
  // Withdraws a published service with a goodbye; nothing when none has that name.
  virtual void unpublish(dns::Name instance) = 0;
  // Browses for a type until `stop` or until the receiver is dropped.
  virtual Receiver<ServiceEvent> browse(dns::Name type) = 0;
  // Closes the socket and ends every browse; idempotent.
  virtual void stop() = 0;
};

}  // namespace discovery::mdns
