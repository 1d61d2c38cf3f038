#pragma once
// The listener's hold on connections that have not yet proved a pinned key: capped in all and
// per source address. A full gate refuses a newcomer only while the sources hold it fairly;
// otherwise the newcomer takes the oldest slot of the source holding the most, whose
// connection is ended. So a few hosts on the network that hold every slot with silent
// connections cannot keep out a pinned peer dialling from an address of its own, and their
// own reconnections, refused, cost the agent a close.
//
// One host can take many addresses of its subnet, though, and hold the gate fairly with one
// connection on each. So connections from an address where a pinned node last proved itself
// have a lane of their own, with the same caps, which no connection from elsewhere can take.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace peer::gate {

struct Gate {
  Gate(std::size_t limit, std::size_t per_source) : limit(limit), per_source(per_source) {}
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // One connection held: a duplicate of its descriptor, through which it is ended when it
  // is displaced (its own may be closed and reused meanwhile).
  struct Held {
    std::uint64_t id = 0;
    int fd = -1;
  };
  struct Lane {
    std::size_t open = 0;
    std::map<boost::asio::ip::address, std::deque<Held>> by_source;  // each oldest first
  };

  const std::size_t limit;
  const std::size_t per_source;
  std::mutex mu;
  std::uint64_t next = 0;
  Lane strangers;
  Lane proven;  // from addresses where pinned nodes last proved themselves
};

// One connection's hold on the gate, given back once it has proved a pinned key or ended;
// nothing to give back once it was displaced.
class Slot {
 public:
  Slot(std::shared_ptr<Gate> gate, boost::asio::ip::address source, std::uint64_t id, bool proven)
      : gate_(std::move(gate)), source_(source), id_(id), proven_(proven) {}
  Slot(Slot&& o) noexcept : gate_(std::move(o.gate_)), source_(o.source_), id_(o.id_), proven_(o.proven_) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  // Where the connection came from (an IPv4 caller as its IPv4 address).
  const boost::asio::ip::address& source() const { return source_; }
  void release();

 private:
  std::shared_ptr<Gate> gate_;
  boost::asio::ip::address source_;
  std::uint64_t id_ = 0;
  bool proven_ = false;
};

// A slot for the connection on `fd` from `source` (an IPv4 caller on an IPv6 socket counts as
// its IPv4 address), in the proven lane when `proven` says a pinned node last proved itself
// there; or nothing when it is to be closed at once: its source holds its share of the lane
// already, or the lane is full and no source holds two or more slots beyond this one's.
std::optional<Slot> take(const std::shared_ptr<Gate>& gate, const boost::asio::ip::address& source, int fd,
                         bool proven = false);

}  // namespace peer::gate
