#pragma once
// When this node's records last went out by multicast on each interface. A record multicast
// on an interface within the last second is not multicast there again, as mDNS responders
// do: the machines on that link have just heard it, and a flood of queries would otherwise
// cost one reply each (and the reply comes back to us as well). Pure: time is passed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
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

// The responses read lately, by sender and bytes. A response identical to one its sender sent
// less than a second ago tells nothing the first did not, and is dropped unread: a flood that
// repeats a few packets then costs a comparison each, not a decoding. At most `kKept` are
// remembered, the first noted forgotten first. Pure: time is passed in.
class RepeatFilter {
 public:
  static constexpr std::chrono::seconds kQuiet{1};
  static constexpr std::size_t kKept = 64;

  // Whether `packet` from `sender` repeats one read less than `kQuiet` before `now`; when it
  // does not, it is noted as read now.
  bool repeated(std::uint32_t sender, std::span<const std::uint8_t> packet, Clock::time_point now);

 private:
  struct Read {
    std::uint32_t sender = 0;
    std::size_t hash = 0;
    std::vector<std::uint8_t> bytes;
    Clock::time_point at;
  };
  std::vector<Read> read_;  // a ring, `next_` the place to fill next once it is full
  std::size_t next_ = 0;
};

}  // namespace discovery::mdns
