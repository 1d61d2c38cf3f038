#pragma once
// Which announced addresses the agent takes from discovery. An announcement is anyone's to
// forge, so an address it names is only a candidate, and never one that would aim this node
// at itself or at everyone: loopback, unspecified, multicast, broadcast (the limited one and
// each own subnet's), or an address of this machine's own interfaces.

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

  // Whether a beacon's address may be shown and dialled.
  bool aimable(const boost::asio::ip::address& a) const;

 private:
  void add(const std::string& address, unsigned prefix);
  std::set<boost::asio::ip::address> own_;  // with the broadcast addresses of the IPv4 subnets
};

}  // namespace fleet
