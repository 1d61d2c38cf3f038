#pragma once
// The listener's hold on connections that have not yet proved a pinned key: capped in all and
// per source address. A full gate refuses a newcomer only while the sources hold it fairly;
// otherwise the newcomer takes the oldest slot of the source holding the most, whose
// connection is ended. So a few hosts on the network that hold every slot with silent
// connections cannot keep out a pinned peer dialling from an address of its own, and their
// own reconnections, refused, cost the agent a close.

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

  const std::size_t limit;
  const std::size_t per_source;
  std::mutex mu;
  std::size_t open = 0;
  std::uint64_t next = 0;
  std::map<boost::asio::ip::address, std::deque<Held>> by_source;  // each oldest first
};

// One connection's hold on the gate, given back once it has proved a pinned key or ended;
// nothing to give back once it was displaced.
class Slot {
 public:
  Slot(std::shared_ptr<Gate> gate, boost::asio::ip::address source, std::uint64_t id)
      : gate_(std::move(gate)), source_(source), id_(id) {}
  Slot(Slot&& o) noexcept : gate_(std::move(o.gate_)), source_(o.source_), id_(o.id_) {}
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
};

// A slot for the connection on `fd` from `source` (an IPv4 caller on an IPv6 socket counts as
// its IPv4 address), or nothing when it is to be closed at once: its source holds its share
// already, or the gate is full and no source holds two or more slots beyond this one's.
std::optional<Slot> take(const std::shared_ptr<Gate>& gate, const boost::asio::ip::address& source, int fd);

}  // namespace peer::gate
