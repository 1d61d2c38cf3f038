#pragma once
// When this node's records last went out by multicast on each interface. A record multicast
// on an interface within the last second is not multicast there again, as mDNS responders
// do: the machines on that link have just heard it, and a flood of queries would otherwise
// cost one reply each (and the reply comes back to us as well). Pure: time is passed in.

#include <chrono>
#include <map>
#include <vector>

#include "agent/discovery/dns.hpp"
#include "agent/discovery/mdns/cache.hpp"

namespace discovery::mdns {

class MulticastPacing {
 public:
  static constexpr std::chrono::seconds kQuiet{1};

  // Drops from `reply` the records multicast on `iface` less than `kQuiet` before `now` and
  // notes the others as multicast now: false, and nothing noted, when no answer is left.
  bool admit(unsigned iface, dns::Message& reply, Clock::time_point now);
  // Notes the records of a response multicast whatever was sent before (an announcement).
  void sent(unsigned iface, const dns::Message& response, Clock::time_point now);
  // Forgets the interfaces not in `live` (sorted).
  void keep_only(const std::vector<unsigned>& live);
  // Forgets everything: what is published changed.
  void clear() { sent_.clear(); }

 private:
  struct Sent {
    dns::Record record;
    Clock::time_point at;
  };
  // At most one entry per record this node publishes, on each interface.
  std::map<unsigned, std::vector<Sent>> sent_;
  static const Sent* find(const std::vector<Sent>& list, const dns::Record& r);
  static void note(std::vector<Sent>& list, const dns::Record& r, Clock::time_point now);
};

}  // namespace discovery::mdns
