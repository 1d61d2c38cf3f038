#pragma once
// What an agent announces on the local network so that others find it without
// configuration, and the two faces the agent sees discovery through. Discovery only says
// that a machine exists; trust still comes from pairing.
//
// Beacons reach their reader through a bounded channel: a reader that falls behind (an
// mDNS flood, a slow fold) loses the oldest ones it missed and is told how many, so memory
// stays bounded and the latest sightings still arrive. Pinned nodes' beacons have a room of
// their own, which strangers cannot fill.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/signal.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"

namespace discovery {

inline constexpr const char* kServiceType = "_corvanectl._tcp.local.";

using TxtPairs = std::vector<std::pair<std::string, std::string>>;

// The longest an announcement is believed without being heard again, whatever lifetime its
// records claim.
inline constexpr std::chrono::seconds kLongestLife{240};

struct Beacon {
  fleet::NodeId id;
  fleet::DisplayName name;
  bool can_launch = false;
  std::string accelerator;  // empty when the node has none to report
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;  // the peer channel's
  // Where it came from and how long it holds, as heard (never announced): the sender of the
  // packet that last completed or refreshed it, and the shortest lifetime left of its records.
  std::optional<boost::asio::ip::address> source;
  std::chrono::seconds lifetime = kLongestLife;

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
// How many unread beacons of pinned nodes a browse keeps apart from the others, so that a
// flood of strangers' beacons cannot push a pinned node's out before it is read.
inline constexpr std::size_t kPinnedRoom = 16;

// Whether a node is pinned here, asked on discovery's own thread for each beacon: it must
// not wait (no disk, no lock held across I/O).
using Pinned = std::function<bool(const fleet::NodeId&)>;

using BeaconLane = runtime::Broadcast<Beacon>;
using ReceivedBeacon = runtime::Received<Beacon>;

// The reading end of a browse: pinned nodes' beacons first, then the others, each lane
// losing its own oldest when it overflows and telling how many it lost.
class BeaconReceiver {
 public:
  BeaconReceiver(BeaconLane::Receiver pinned, BeaconLane::Receiver others)
      : pinned_(std::move(pinned)), others_(std::move(others)) {}
  // The next beacon, or nothing once the browse ended and all was read.
  runtime::Task<ReceivedBeacon> recv();
  // What `recv` would give now; nothing when no beacon is ready.
  std::optional<ReceivedBeacon> try_recv();
  // As `try_recv`, but an empty `ReceivedBeacon` once the browse ended and all was read.
  std::optional<ReceivedBeacon> poll();

 private:
  BeaconLane::Receiver pinned_, others_;
  std::shared_ptr<runtime::Signal> wake_;
};

// The sending end of a browse.
class BeaconChannel {
 public:
  // `room` unread beacons of strangers, `kPinnedRoom` of pinned nodes.
  static BeaconChannel make(std::size_t room);
  BeaconReceiver subscribe() const;
  // False when nobody reads any more; the beacon is then dropped.
  bool send(Beacon beacon, bool pinned = false);
  std::size_t receivers() const;

 private:
  BeaconChannel(BeaconLane::Sender pinned, BeaconLane::Sender others)
      : pinned_(std::move(pinned)), others_(std::move(others)) {}
  BeaconLane::Sender pinned_, others_;
};

class Advertiser {
 public:
  virtual ~Advertiser() = default;
  virtual base::Status advertise(const Beacon& beacon) = 0;
  virtual base::Status withdraw() = 0;
  // A link of this machine came back: what is advertised is announced again, since the
  // machines on that link may have missed it while it was away.
  virtual void links_changed() {}
};

class DiscoveryBrowser {
 public:
  virtual ~DiscoveryBrowser() = default;
  // The instances of the nodes `pinned` names keep their place through a flood, and their
  // beacons are kept apart from the others' (see `BeaconReceiver`); none does when it is
  // empty.
  virtual base::Result<BeaconReceiver> browse(Pinned pinned) = 0;
};

}  // namespace discovery
