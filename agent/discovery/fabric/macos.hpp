#pragma once
// Reading a Mac's interfaces from the text of `ifconfig -a` and
// `networksetup -listallhardwareports`: the parser is pure, so it is tested from captured
// outputs on any host.

#include <string_view>
#include <vector>

#include "agent/discovery/fabric.hpp"
#include "core/io/process.hpp"

namespace fabric::macos {

// The interfaces of an `ifconfig -a` listing, sorted by name; a device that the hardware-port
// listing names "Wi-Fi" or an AirPort port is wireless. Only IPv4 addresses are kept. Lines
// it does not understand give less information, never an error.
std::vector<RawInterface> interfaces_from(std::string_view ifconfig, std::string_view networksetup);

// Runs the two commands and parses their output. Their exit status is not examined: a
// command that fails or prints nothing gives fewer or no interfaces.
class MacFabric final : public FabricProvider {
 public:
  explicit MacFabric(io::process::ProcessRunner& runner) : runner_(runner) {}
  base::Result<std::vector<RawInterface>> raw_interfaces() override;
  // A Mac carries no RoCE devices the cluster ranks would name.
  RdmaMap rdma_devices() override { return {}; }

 private:
  io::process::ProcessRunner& runner_;
};

}  // namespace fabric::macos
