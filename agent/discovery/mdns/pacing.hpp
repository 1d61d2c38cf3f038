#pragma once
// What this node's responder sends, and to whom. A record multicast on an interface within
// the last second is not multicast there again, as mDNS responders do: the machines on that
// link have just heard it, and a flood of queries would otherwise cost one reply each (and
// the reply comes back to us as well). An answer sent to one requester's own address goes
// only to an address on the link the query came in on, and is paced the same way, per
// requester and in total: anyone can write a source address of their choosing, and a
// responder that answered each query there would send strangers' traffic wherever they
// liked, larger than what they sent. Pure: time is passed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "agent/discovery/dns.hpp"
#include "agent/discovery/mdns/cache.hpp"

namespace discovery::mdns {

// An interface's IPv4 subnet: its address and mask, host order.
using Subnet = std::pair<std::uint32_t, std::uint32_t>;

// Whether `source` (host order) lies within one of `subnets`: a machine on that link.
bool on_link(std::span<const Subnet> subnets, std::uint32_t source);

enum class Route { unicast, multicast, none };

// How a query is answered. A legacy query (from a port other than the mDNS port) is answered
// at its source only, and only on the link: its asker listens nowhere else. A query asking
// for a unicast answer gets one when its source is on the link; from elsewhere its answer is
// multicast on the link it came in on, where the group's machines hear it whoever asked.
// Any other query is answered by multicast.
Route route(bool legacy, bool unicast_asked, bool on_link);

// The records lately sent to one audience (the machines of a link, or one requester).
class SentRecords {
 public:
  static constexpr std::chrono::seconds kQuiet{1};

  // Drops from `reply` the records sent less than `kQuiet` before `now`: false when no answer
  // is left.
  bool drop_recent(dns::Message& reply, Clock::time_point now) const;
  // Notes the records of `response` as sent at `now`.
  void note(const dns::Message& response, Clock::time_point now);

 private:
  struct Sent {
    dns::Record record;
    Clock::time_point at;
  };
  // Where `r` is in `sent_`; its size when it is not.
  std::size_t find(const dns::Record& r) const;
  // At most one entry per record this node publishes.
  std::vector<Sent> sent_;
};

class MulticastPacing {
 public:
  static constexpr std::chrono::seconds kQuiet = SentRecords::kQuiet;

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
  std::map<unsigned, SentRecords> sent_;
};

// The answers sent to requesters' own addresses. One requester (a source address on an
// interface) gets a record at most once a second, as the machines of a link get it by
// multicast; all requesters together get at most `kPerSecond` answers a second, so that a
// stranger writing many sources gets no more. At most `kRequesters` are remembered, the least
// recently heard forgotten first.
class UnicastPacing {
 public:
  static constexpr std::chrono::seconds kQuiet = SentRecords::kQuiet;
  static constexpr std::size_t kRequesters = 64;
  static constexpr int kPerSecond = 10;

  enum class Verdict {
    send,  // what is left of the reply is due, and noted as sent
    held,  // the requester had every answer within the second
    spent  // the answers of the second are spent; nothing noted
  };
  // Drops from `reply` the records `source` (host order) on `iface` had less than `kQuiet`
  // before `now`, and says whether the rest may go; the requester counts as heard now.
  Verdict admit(unsigned iface, std::uint32_t source, dns::Message& reply, Clock::time_point now);
  // Forgets the requesters on interfaces not in `live` (sorted).
  void keep_only(const std::vector<unsigned>& live);
  // Forgets every requester: what is published changed. The second's count stays.
  void clear() { requesters_.clear(); }

 private:
  struct Requester {
    unsigned iface = 0;
    std::uint32_t source = 0;
    Clock::time_point heard;
    SentRecords sent;
  };
  Requester& heard(unsigned iface, std::uint32_t source, Clock::time_point now);

  std::vector<Requester> requesters_;
  // When the answers sent so far would all be paid for at `kPerSecond`: the second's budget
  // is spent while that lies a second or more ahead.
  Clock::time_point paid_until_;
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
