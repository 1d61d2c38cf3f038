#pragma once
// Which announced addresses the agent takes from discovery. An announcement is anyone's to
// forge, so an address it names is only a candidate, and never one that would aim this node
// at itself or at everyone: loopback, unspecified, multicast, broadcast (the limited one and
// each own subnet's), or an address of this machine's own interfaces, of either family, as
// they are now, or one this node announces now: an address gained after start counts from the
// moment the link watch tells of it, and one lost stops counting then (another machine may
// take it up). Asked on discovery's thread and told on the link watch's, so both take a lock
// of its own.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "protocol/fleet.hpp"

namespace fleet {

class OwnAddresses {
 public:
  OwnAddresses() = default;
  // `interfaces` as the interface reader gives them ("address/prefix" or the address alone);
  // `reachable` adds what this node announces, with its prefix lengths.
  OwnAddresses(const std::vector<std::string>& interfaces, const std::vector<NodeAddress>& reachable);
  OwnAddresses(const OwnAddresses&) = delete;
  OwnAddresses& operator=(const OwnAddresses&) = delete;

  // Takes `interfaces` as this machine's addresses from now on, in place of those it was
  // given before; what this node announces stays its own.
  void update(const std::vector<std::string>& interfaces);
  // Takes `reachable` as what this node announces from now on, in place of what it announced.
  void announce(const std::vector<NodeAddress>& reachable);

  // Whether a beacon's address may be shown and dialled.
  bool aimable(const boost::asio::ip::address& a) const;

 private:
  // Each with the broadcast addresses of its IPv4 subnets; IPv6 ones without their zones.
  using Set = std::set<boost::asio::ip::address>;
  static void add(Set& to, const std::string& address, unsigned prefix);
  static Set read(const std::vector<std::string>& interfaces);

  mutable std::mutex mu_;
  Set announced_;
  Set interfaces_;
};

}  // namespace fleet
