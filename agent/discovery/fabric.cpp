/*
 * Ranks the addresses a machine can be reached at and lists those of the machine it runs on.
 * `reachable_addresses` has `classify` judge each active interface, drops loopback and virtual
 * ones, splits the addresses from their prefixes and sorts the result with `link_rank`.
 * `host_addresses` stands apart: it asks the operating system and returns text in the same
 * address/prefix form. Nothing is kept between calls.
 */
#include "agent/discovery/fabric.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/io/fs.hpp"

namespace fabric {

using fleet::LinkClass;

// Higher is better, and only the order matters to the sort. The return after the switch covers a
// value outside the enumerators.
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

// The first match wins: a virtual name prefix outweighs RDMA, and RDMA outweighs wireless.
// Prefixes match literally, so br-lan is Virtual while br0 goes on to the later tests.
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
  // +64 gives 64, while 300 and 1234 give 0. The limit of three characters keeps `v` at 999 or
  // less.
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
      // A prefix of 0 stands alike for one that is missing, malformed or really 0.
      n.prefix_len = slash == std::string::npos ? 0 : prefix_of(std::string_view(a).substr(slash + 1));
      n.class_ = c;
      n.speed_mbps = iface.speed_mbps;
      n.rdma = iface.rdma;
      out.push_back(std::move(n));
    }
  }
  // Speed decides only within a class, and an unknown speed counts as 0. Names compare as text, so
  // eth10 comes before eth2. The sort is stable, so the addresses of one interface keep their
  // given order.
  std::stable_sort(out.begin(), out.end(), [](const fleet::NodeAddress& a, const fleet::NodeAddress& b) {
    int ra = link_rank(a.class_), rb = link_rank(b.class_);
    if (ra != rb) return ra > rb;
    std::uint32_t sa = a.speed_mbps.value_or(0), sb = b.speed_mbps.value_or(0);
    if (sa != sb) return sa > sb;
    return a.iface < b.iface;
  });
  return out;
}

namespace {

// The length of the prefix `mask` names, or nothing when its ones do not run from the top.
std::optional<unsigned> prefix_length(const unsigned char* mask, std::size_t size) {
  unsigned ones = 0;
  bool ended = false;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = mask[i];
    if (ended && b != 0) return std::nullopt;
    const unsigned leading = static_cast<unsigned>(std::countl_one(b));
    // For f0 four ones lead and the shift leaves 0; for f4 it leaves 40, a one after a zero. The
    // cast drops the bits shifted above the byte. The mask ff ff f0 00 gives 8 + 8 + 4 = 20.
    if (leading < 8 && static_cast<unsigned char>(b << leading) != 0) return std::nullopt;
    ones += leading;
    ended = leading < 8;
  }
  return ones;
}

}  // namespace

// Lists every IPv4 and IPv6 address that can be put into text, loopback ones included.
base::Result<std::vector<std::string>> host_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return base::fail(io::fs::os_error(errno).context("reading this machine's addresses (getifaddrs)"));
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // A mask that is missing or of another family leaves the address without a prefix, as does one
    // that `prefix_length` refuses.
    const sockaddr* mask = a->ifa_netmask && a->ifa_netmask->sa_family == family ? a->ifa_netmask : nullptr;
    const auto* sa4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    const void* bytes = family == AF_INET ? static_cast<const void*>(&sa4->sin_addr) : &sa6->sin6_addr;
    std::optional<unsigned> prefix;
    if (mask && family == AF_INET) {
      const auto* m = &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr;
      prefix = prefix_length(reinterpret_cast<const unsigned char*>(m), 4);
    } else if (mask) {
      prefix = prefix_length(reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, 16);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, bytes, text, sizeof text)) continue;
    out.push_back(prefix ? std::string(text) + "/" + std::to_string(*prefix) : std::string(text));
  }
  // The list is this function's to free once getifaddrs succeeds, so the loop skips entries with
  // `continue` and must not return early.
  freeifaddrs(list);
  return out;
}

}  // namespace fabric
