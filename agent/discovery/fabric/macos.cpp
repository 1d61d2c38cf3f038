/*
 * Turns the text of two commands into interfaces in two passes. The hardware-port listing goes
 * first, giving a device-to-port map, because each interface header in the ifconfig text looks its
 * port up there. An unindented header starts a new interface and the indented lines after it fill
 * in the last one, so line order matters. `MacFabric::raw_interfaces` runs the commands and hands
 * over their output.
 */
#include "agent/discovery/fabric/macos.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>

#include "base/text.hpp"

namespace fabric::macos {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into the text of `line` and last only as long as it does.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "0x" and up to eight hex digits (a "+" may follow the "0x"), as ifconfig writes a netmask;
// the prefix length when its ones run contiguously from the top.
std::optional<int> prefix_of_mask(std::string_view mask) {
  if (mask.substr(0, 2) != "0x") return std::nullopt;
  mask.remove_prefix(2);
  if (!mask.empty() && mask.front() == '+') mask.remove_prefix(1);
  while (mask.size() > 1 && mask.front() == '0') mask.remove_prefix(1);
  // Leading zeros are gone by now, so more than eight digits means a value beyond 32 bits; within
  // eight, the shifts below lose no bit.
  if (mask.empty() || mask.size() > 8) return std::nullopt;
  std::uint32_t bits = 0;
  for (char c : mask) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    bits = (bits << 4) | static_cast<std::uint32_t>(d);
  }
  // 0xffffff00 inverts to 0xff, and 0xff & 0x100 is 0, giving 24; 0xff00ff00 fails the test. For a
  // zero mask the addition wraps to 0 and the prefix is 0.
  std::uint32_t inverted = ~bits;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  return std::popcount(bits);
}

// Compares whole comma-separated entries, so a longer flag that merely contains `wanted` does not
// match.
bool has_flag(std::string_view flags, std::string_view wanted) {
  while (true) {
    std::size_t comma = flags.find(',');
    if (flags.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) return false;
    flags.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<RawInterface> interfaces_from(std::string_view ifconfig, std::string_view networksetup) {
  std::map<std::string, std::string, std::less<>> port_of_device;
  std::optional<std::string> port;
  base::text::for_each_line(networksetup, [&](std::string_view line) {
    constexpr std::string_view kPort = "Hardware Port: ", kDevice = "Device: ";
    if (line.substr(0, kPort.size()) == kPort) {
      port = std::string(base::text::trim(line.substr(kPort.size())));
    } else if (line.substr(0, kDevice.size()) == kDevice && port) {
      // The port named last applies; a device line before any port line is ignored.
      port_of_device[std::string(base::text::trim(line.substr(kDevice.size())))] = *port;
    }
  });

  std::vector<RawInterface> out;
  base::text::for_each_line(ifconfig, [&](std::string_view line) {
    if (line.empty()) return;
    if (line.front() == ' ' || line.front() == '\t') {
      if (out.empty()) return;
      RawInterface& current = out.back();
      auto w = words(line);
      if (w.empty()) return;
      if (w[0] == "status:") {
        // An interface with no status line stays inactive.
        current.active = w.size() > 1 && w[1] == "active";
      } else if (w[0] == "inet" && w.size() > 1) {
        // "inet6" is a different word and is passed over. A mask that names no prefix leaves the
        // address bare.
        std::string entry(w[1]);
        auto mask = std::find(w.begin() + 2, w.end(), "netmask");
        if (mask != w.end() && mask + 1 != w.end())
          if (auto prefix = prefix_of_mask(*(mask + 1))) entry.append("/").append(std::to_string(*prefix));
        current.addresses.push_back(std::move(entry));
      }
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    RawInterface r;
    r.name = std::string(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    if (std::size_t open = rest.find('<'); open != std::string_view::npos) {
      std::size_t close = rest.find('>', open + 1);
      if (close != std::string_view::npos && has_flag(rest.substr(open + 1, close - open - 1), "LOOPBACK"))
        r.hw_type = kLoopbackHwType;
    }
    if (auto it = port_of_device.find(r.name); it != port_of_device.end())
      r.wireless = it->second == "Wi-Fi" || it->second.find("AirPort") != std::string::npos;
    out.push_back(std::move(r));
  });
  // Entries sharing a name keep their listing order.
  std::stable_sort(out.begin(), out.end(), [](const RawInterface& a, const RawInterface& b) { return a.name < b.name; });
  return out;
}

base::Result<std::vector<RawInterface>> MacFabric::raw_interfaces() {
  auto ifconfig = runner_.run({"ifconfig", "-a"});
  if (!ifconfig) return base::fail(std::move(ifconfig).error().context("running `ifconfig -a`"));
  // An error from the runner here fails the whole read, even though the ifconfig text is already
  // in hand.
  auto ports = runner_.run({"networksetup", "-listallhardwareports"});
  if (!ports) return base::fail(std::move(ports).error().context("running `networksetup -listallhardwareports`"));
  return interfaces_from(ifconfig->stdout, ports->stdout);
}

}  // namespace fabric::macos
