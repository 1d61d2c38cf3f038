#pragma once
// Where each pinned node last proved itself: the address its pin records (written after a
// completed pinned handshake, or typed by a person), the address it last called this node
// from, and where the dialler last reached it. What discovery hears is only a hint; these
// are facts, and a hint never hides them. Asked by discovery's thread and the listener's
// accept loop, so a question never waits: the pins are taken as the store last read them
// (the store tells each read that finds them changed) and indexed here under a lock of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/identity/pins.hpp"

namespace identity {

using IpAddress = boost::asio::ip::address;

// An IPv4 caller on an IPv6 socket as its IPv4 address; any other address as it is.
IpAddress plain(const IpAddress& a);

// An address text as pins and dial targets hold it: an IP address, or one with its own port
// ("10.0.0.2:34501", "[fe80::1]:34501"), taken as written. Nothing for a host name or a
// broken port.
struct AddressText {
  IpAddress ip;
  std::optional<std::uint16_t> port;
};
std::optional<AddressText> parse_address(std::string_view text);

class ProvenAddresses {
 public:
  // Follows what `pins` reads from now on; the pins it read already are taken at once.
  static std::shared_ptr<ProvenAddresses> following(const PinStore& pins);

  // Takes `pins` as the pinned nodes and their last addresses; what it held of a node no longer
  // pinned is forgotten. Cheap when they are the ones it holds.
  void follow(std::shared_ptr<const Pins> pins);
  // A pinned node completed a handshake calling from `ip`; whether that is news.
  bool called_from(const fleet::NodeId& node, const IpAddress& ip);
  // The dialler completed a pinned handshake with `node` at `ip` and `port`.
  void reached(const fleet::NodeId& node, const IpAddress& ip, std::uint16_t port);

  // Whether `node` last proved itself at `ip`.
  bool proves(const fleet::NodeId& node, const IpAddress& ip) const;
  // Whether some pinned node last proved itself at `ip`.
  bool any_at(const IpAddress& ip) const;
  // Every address where some pinned node last proved itself.
  std::vector<IpAddress> all() const;
  // Where `node` last called from.
  std::optional<IpAddress> caller(const fleet::NodeId& node) const;
  // Where the dialler last reached `node`.
  std::optional<std::pair<IpAddress, std::uint16_t>> reached_at(const fleet::NodeId& node) const;
  // Where `node` called from, when that is its latest proof: it called from there after the
  // dialler last reached it elsewhere (or before it ever did).
  std::optional<IpAddress> called_since(const fleet::NodeId& node) const;

 private:
  // Each node's addresses by where they came from; `at_` counts every node's, so an address
  // shared by two nodes stays proven while either holds it.
  struct Held {
    std::optional<IpAddress> pinned, caller, reached;
    std::uint16_t reached_port = 0;
    bool called_elsewhere = false;  // the latest proof is a call from where it was not reached
  };
  void hold(std::optional<IpAddress>& place, std::optional<IpAddress> ip);

  mutable std::mutex mu_;
  std::shared_ptr<const Pins> pins_;  // what `pinned` was taken from
  std::map<fleet::NodeId, Held> nodes_;
  std::map<IpAddress, std::size_t> at_;
};

using SharedProven = std::shared_ptr<ProvenAddresses>;

}  // namespace identity
