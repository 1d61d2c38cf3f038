#include "agent/discovery/fabric.hpp"

#include <algorithm>
#include <array>
#include <string_view>


namespace fabric {

using fleet::LinkClass;

int link_rank(LinkClass c) {
  switch (c) {
    case LinkClass::InfiniBand: return 5;
    case LinkClass::Roce: return 4;
    case LinkClass::Ethernet: return 3;
    case LinkClass::Wireless: return 2;
    case LinkClass::Unverified: return 1;
    case LinkClass::Virtual:
    case LinkClass::Loopback: return 0;
  }
  return 0;
}

LinkClass classify(const RawInterface& iface) {
  if (iface.hw_type == kLoopbackHwType || iface.name == "lo") return LinkClass::Loopback;
  static constexpr std::array<std::string_view, 16> kVirtualPrefixes = {
      "docker", "br-", "veth", "virbr", "dummy", "tun", "tap", "bridge",
      "utun", "awdl", "llw", "ap1", "vmenet", "anpi", "gif", "stf"};
  for (std::string_view prefix : kVirtualPrefixes)
    if (std::string_view(iface.name).substr(0, prefix.size()) == prefix) return LinkClass::Virtual;
  if (iface.rdma) return LinkClass::Roce;
  if (iface.wireless) return LinkClass::Wireless;
  return LinkClass::Ethernet;
}

namespace {

// Decimal digits with an optional leading '+', at most 255; anything else is 0.
std::uint8_t prefix_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 3) return 0;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 255 ? 0 : static_cast<std::uint8_t>(v);
}

}  // namespace

std::vector<fleet::NodeAddress> reachable_addresses(const std::vector<RawInterface>& interfaces) {
  std::vector<fleet::NodeAddress> out;
  for (const RawInterface& iface : interfaces) {
    if (!iface.active) continue;
    LinkClass c = classify(iface);
    if (c == LinkClass::Loopback || c == LinkClass::Virtual) continue;
    for (const std::string& a : iface.addresses) {
      fleet::NodeAddress n;
      n.iface = iface.name;
      auto slash = a.find('/');
      n.addr = a.substr(0, slash);
      n.prefix_len = slash == std::string::npos ? 0 : prefix_of(std::string_view(a).substr(slash + 1));
      n.class_ = c;
      n.speed_mbps = iface.speed_mbps;
      n.rdma = iface.rdma;
      out.push_back(std::move(n));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const fleet::NodeAddress& a, const fleet::NodeAddress& b) {
    int ra = link_rank(a.class_), rb = link_rank(b.class_);
    if (ra != rb) return ra > rb;
    std::uint32_t sa = a.speed_mbps.value_or(0), sb = b.speed_mbps.value_or(0);
    if (sa != sb) return sa > sb;
    return a.iface < b.iface;
  });
  return out;
}

}  // namespace fabric
