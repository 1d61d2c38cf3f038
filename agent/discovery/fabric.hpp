#pragma once
// This machine's network interfaces, the class of link behind each, and the node's
// addresses in the order a peer should try them (best link first). Reading the
// interfaces is the only host-specific step and sits behind `FabricProvider`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "protocol/fleet.hpp"

namespace fabric {

// One interface as read from the host.
struct RawInterface {
  std::string name;
  // Each address as "address/prefix" when the netmask was understood, else the address alone.
  std::vector<std::string> addresses;
  std::optional<std::uint32_t> speed_mbps;
  std::uint32_t hw_type = 0;  // link-layer type: 772 for loopback, 0 when unknown
  bool active = false;
  bool wireless = false;
  bool rdma = false;  // RDMA-capable Ethernet
  bool operator==(const RawInterface&) const = default;
};

inline constexpr std::uint32_t kLoopbackHwType = 772;

// Interface name → the RDMA device behind it.
using RdmaMap = std::map<std::string, std::string>;

// The host-specific reader; `fabric::platform::provider` picks this machine's.
class FabricProvider {
 public:
  virtual ~FabricProvider() = default;
  virtual base::Result<std::vector<RawInterface>> raw_interfaces() = 0;
  // The RDMA devices behind the interfaces; never fails (what cannot be read is left out).
  // A reader of a host without RDMA devices keeps the default: none.
  virtual RdmaMap rdma_devices() { return {}; }
};

// Every address of every interface of this machine, both families, loopback, virtual, idle
// and link-local ones included, each as "address/prefix" (a link-local one without its
// zone): where this machine itself answers. Asks the kernel alone (no program, no file), so
// an I/O worker may call it.
base::Result<std::vector<std::string>> host_addresses();

// How good a link is for reaching a node: InfiniBand 5 down to virtual and loopback 0.
int link_rank(fleet::LinkClass c);

fleet::LinkClass classify(const RawInterface& iface);

// Every address of an active interface that another machine could use, classified,
// ordered by link rank, then speed (fastest first), then interface name; stable.
std::vector<fleet::NodeAddress> reachable_addresses(const std::vector<RawInterface>& interfaces);

}  // namespace fabric
