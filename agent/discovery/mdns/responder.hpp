#pragma once
// A small multicast DNS responder and browser: answers for the services it publishes on
// every usable IPv4 interface (multicast queries and legacy unicast ones; an answer sent to
// an asker's own address only to one on the link, and paced), announces them and says
// goodbye, and browses for a service type, reporting resolved and departed instances.
// Everything runs on the given executor (the agent's runtime), serialised by a
// strand; the public operations may be called from any thread and never wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/discovery/mdns/cache.hpp"
#include "agent/discovery/mdns/records.hpp"
#include "agent/runtime/asio.hpp"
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

// Takes each event of a browse, on the responder's strand: it must not wait. False when
// nobody listens any more, which ends the browse.
using EventSink = std::function<bool(ServiceEvent)>;

class Responder {
 public:
  // Opens the socket, joins the mDNS group on each interface and starts listening; fails
  // when the socket cannot be bound. Without an interface that can carry mDNS it starts all
  // the same, and takes up each as it becomes usable.
  // The socket lives in the network namespace of the calling thread; interfaces are
  // rescanned from the executor's threads, so they must be in the same one.
  static base::Result<std::shared_ptr<Responder>> start(const runtime::Executor& ex, ResponderOptions options = {});
  virtual ~Responder() = default;

  // Publishes (or replaces) a service and announces it; the records a replaced one had and
  // this one lacks (an address the machine lost) are withdrawn with a goodbye.
  virtual void publish(Service service) = 0;
  // Withdraws a published service with a goodbye; nothing when none has that name.
  virtual void unpublish(dns::Name instance) = 0;
  // Browses for a type until `stop` or until `sink` turns the events away; the instances
  // `favoured` names keep their place in the cache through any flood (see `BrowseCache`).
  virtual void browse(dns::Name type, EventSink sink, Favoured favoured = {}) = 0;
  // A link of this machine came back (the system said so): looks at the interfaces again
  // and announces every published service anew on each.
  virtual void links_changed() = 0;
  // Whether no interface could carry mDNS when it started.
  virtual bool waiting_for_network() const = 0;
  // Closes the socket and ends every browse (dropping their sinks); idempotent.
  virtual void stop() = 0;
};

}  // namespace discovery::mdns
