#pragma once
// What an agent announces on the local network so that others find it without
// configuration, and the two faces the agent sees discovery through. Discovery only says
// that a machine exists; trust still comes from pairing.
//
// Beacons reach their reader through a bounded channel: a reader that falls behind (an
// mDNS flood, a slow fold) loses the oldest ones it missed and is told how many, so memory
// stays bounded and the latest sightings still arrive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/runtime/broadcast.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"

namespace discovery {

inline constexpr const char* kServiceType = "_corvanectl._tcp.local.";

using TxtPairs = std::vector<std::pair<std::string, std::string>>;

struct Beacon {
  fleet::NodeId id;
  fleet::DisplayName name;
  bool can_launch = false;
  std::string accelerator;  // empty when the node has none to report
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;  // the peer channel's

  // id, name, cl, gpu: always all four, in this order.
  TxtPairs txt_properties() const;
  // Nothing when the first `id` pair is missing or not a node id (another service of the
  // same type); for every key the first pair counts.
  static std::optional<Beacon> from_txt(const TxtPairs& txt, std::vector<boost::asio::ip::address> addresses,
                                        std::uint16_t port);
  bool operator==(const Beacon&) const = default;
};

// "corvane-" and the first 16 hex digits of the node id.
std::string instance_name(const fleet::NodeId& id);
// The instance name followed by ".local.".
std::string host_name(const fleet::NodeId& id);

// How many unread beacons a browse keeps. Every agent on the link shows up once per
// refresh, so this covers a busy link many times over.
inline constexpr std::size_t kBeaconRoom = 128;

// Whether a node is pinned here, asked on discovery's own thread for each beacon: it must
// not wait (no disk, no lock held across I/O).
using Pinned = std::function<bool(const fleet::NodeId&)>;

using BeaconChannel = runtime::Broadcast<Beacon>;
using BeaconReceiver = BeaconChannel::Receiver;

class Advertiser {
 public:
  virtual ~Advertiser() = default;
  virtual base::Status advertise(const Beacon& beacon) = 0;
  virtual base::Status withdraw() = 0;
};

class DiscoveryBrowser {
 public:
  virtual ~DiscoveryBrowser() = default;
  // The instances of the nodes `pinned` names keep their place through a flood; none does
  // when it is empty.
  virtual base::Result<BeaconReceiver> browse(Pinned pinned) = 0;
};

}  // namespace discovery
