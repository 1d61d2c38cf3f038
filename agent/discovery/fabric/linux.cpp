/*
 * Builds the interface list in two steps: `raw_interfaces` copies the getifaddrs list into plain
 * `IfEntry` values, then `interfaces_from` folds them by name and fills in what the files under
 * `sys_net` tell. The RDMA map is read before the folding, which only looks names up in it. A
 * failed getifaddrs is an error, but a file or directory that cannot be read just leaves a default
 * or a gap.
 */
#include "agent/discovery/fabric/linux.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "core/io/bytes.hpp"
#include "core/io/fs.hpp"

namespace fabric::linux {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> first_line(const fs::path& path) {
  constexpr std::size_t kMaxAttribute = 4096;
  auto read = io::bytes::read_file(path, kMaxAttribute);
  if (!read || read->empty()) return std::nullopt;
  return std::string(base::text::trim(read->substr(0, read->find('\n'))));
}

// The whole trimmed line must be a number: "100x" stops stoll after three characters and is
// rejected, and text without digits or a value out of range throws and gives nothing.
std::optional<long long> number_in(const fs::path& path) {
  auto line = first_line(path);
  if (!line || line->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    long long v = std::stoll(*line, &used);
    if (used != line->size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing directory gives no names, and an error midway keeps those already read.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (base::text::is_valid_utf8(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string with_prefix(const std::string& addr, std::optional<std::uint32_t> mask) {
  if (!mask) return addr;
  // For 0xffffff00 the inverse is 0xff, and 0xff & 0x100 is 0, so its 24 ones give "/24";
  // 0xff00ff00 leaves bits over and the address stays bare.
  std::uint32_t inverted = ~*mask;
  // Only a run of ones from the top names a prefix.
  if ((inverted & (inverted + 1)) != 0) return addr;
  return addr + "/" + std::to_string(std::popcount(*mask));
}

}  // namespace

RdmaMap rdma_devices_by_interface(const fs::path& infiniband) {
  RdmaMap map;
  // Devices come in sorted order, so when two list the same interface the later name wins.
  for (const std::string& device : entry_names(infiniband))
    for (const std::string& iface : entry_names(infiniband / device / "device" / "net")) map[iface] = device;
  return map;
}

std::vector<RawInterface> interfaces_from(const std::vector<IfEntry>& entries, const fs::path& sys_net,
                                          const RdmaMap& rdma) {
  std::map<std::string, RawInterface> by_name;
  for (const IfEntry& e : entries) {
    // getifaddrs repeats an interface for each of its addresses; the files are read at its first
    // entry only, and later ones add flags and addresses.
    auto [it, fresh] = by_name.try_emplace(e.name);
    RawInterface& r = it->second;
    if (fresh) {
      r.name = e.name;
      fs::path dir = sys_net / e.name;
      if (auto type = number_in(dir / "type"); type && *type >= 0 && *type <= 0xffffffffLL)
        r.hw_type = static_cast<std::uint32_t>(*type);
      if ((e.flags & IFF_LOOPBACK) && r.hw_type == 0) r.hw_type = kLoopbackHwType;
      // A link that is down reads its speed as an error or -1.
      if (auto speed = number_in(dir / "speed"); speed && *speed > 0 && *speed <= 0xffffffffLL)
        r.speed_mbps = static_cast<std::uint32_t>(*speed);
      std::error_code ec;
      r.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
      r.rdma = rdma.count(e.name) > 0;
    }
    // Up and carrying a signal.
    r.active = r.active || ((e.flags & IFF_UP) && (e.flags & IFF_RUNNING));
    if (e.ipv4) r.addresses.push_back(with_prefix(*e.ipv4, e.mask));
  }
  std::vector<RawInterface> out;
  for (auto& [name, r] : by_name) out.push_back(std::move(r));
  return out;
}

base::Result<std::vector<RawInterface>> LinuxFabric::raw_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return base::fail(io::fs::os_error(errno).context("reading this machine's network interfaces (getifaddrs)"));
  std::vector<IfEntry> entries;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    IfEntry e;
    e.name = a->ifa_name;
    e.flags = a->ifa_flags;
    // An entry without an IPv4 address is still kept, so its interface appears in the result.
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) e.ipv4 = text;
      // Host order puts the network bits at the top, as `with_prefix` expects.
      if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
        e.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    }
    entries.push_back(std::move(e));
  }
  // The entries own copies of the strings, so the list can go.
  freeifaddrs(list);
  return interfaces_from(entries, sys_net_, rdma_devices_by_interface(infiniband_));
}

}  // namespace fabric::linux
