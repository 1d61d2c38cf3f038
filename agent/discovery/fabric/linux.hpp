#pragma once
// Reading this machine's interfaces on Linux: the addresses from getifaddrs, the link's
// kind, speed and radio from /sys/class/net, RDMA devices from /sys/class/infiniband.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/discovery/fabric.hpp"

// Under GNU extensions the compiler predefines the old macro `linux` (as 1), which would turn
// this namespace into a number; `__linux__` is the spelling that tells the platform.
#ifdef linux
#undef linux
#endif

namespace fabric::linux {

// One getifaddrs entry: an interface, with its IPv4 address when the entry carries one.
struct IfEntry {
  std::string name;
  unsigned flags = 0;                 // IFF_* of the interface
  std::optional<std::string> ipv4;    // dotted address
  std::optional<std::uint32_t> mask;  // netmask, host byte order
};

// Interface name → RDMA device name. An unreadable directory gives fewer or no entries.
RdmaMap rdma_devices_by_interface(const std::filesystem::path& infiniband = "/sys/class/infiniband");

// The interfaces of `entries` (sorted by name), completed from the per-interface files
// under `sys_net`; interfaces marked in `rdma` are RDMA-capable.
std::vector<RawInterface> interfaces_from(const std::vector<IfEntry>& entries, const std::filesystem::path& sys_net,
                                          const RdmaMap& rdma);

class LinuxFabric final : public FabricProvider {
 public:
  LinuxFabric() = default;
  LinuxFabric(std::filesystem::path sys_net, std::filesystem::path infiniband)
      : sys_net_(std::move(sys_net)), infiniband_(std::move(infiniband)) {}
  base::Result<std::vector<RawInterface>> raw_interfaces() override;
  RdmaMap rdma_devices() override { return rdma_devices_by_interface(infiniband_); }

 private:
  std::filesystem::path sys_net_ = "/sys/class/net";
  std::filesystem::path infiniband_ = "/sys/class/infiniband";
};

}  // namespace fabric::linux
