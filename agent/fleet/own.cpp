#include "agent/fleet/own.hpp"

#include <charconv>

#include "agent/identity/proven.hpp"

namespace fleet {

namespace ip = boost::asio::ip;

namespace {

// An address as this node's own are kept: an IPv4 one on an IPv6 socket as itself, and an
// IPv6 one without its zone, which an announcement never carries and an interface always does.
ip::address key(const ip::address& a) {
  const ip::address plain = identity::plain(a);
  if (plain.is_v6()) return ip::address_v6(plain.to_v6().to_bytes());
  return plain;
}

}  // namespace

OwnAddresses::OwnAddresses(const std::vector<std::string>& interfaces, const std::vector<NodeAddress>& reachable)
    : interfaces_(read(interfaces)) {
  for (const NodeAddress& a : reachable) add(announced_, a.addr, a.prefix_len);
}

void OwnAddresses::update(const std::vector<std::string>& interfaces) {
  Set now = read(interfaces);
  std::lock_guard lock(mu_);
  interfaces_.swap(now);
}

void OwnAddresses::announce(const std::vector<NodeAddress>& reachable) {
  Set now;
  for (const NodeAddress& a : reachable) add(now, a.addr, a.prefix_len);
  std::lock_guard lock(mu_);
  announced_.swap(now);
}

OwnAddresses::Set OwnAddresses::read(const std::vector<std::string>& interfaces) {
  Set out;
  for (const std::string& text : interfaces) {
    const auto slash = text.find('/');
    unsigned prefix = 0;
    if (slash != std::string::npos) std::from_chars(text.data() + slash + 1, text.data() + text.size(), prefix);
    add(out, text.substr(0, slash), prefix);
  }
  return out;
}

void OwnAddresses::add(Set& to, const std::string& address, unsigned prefix) {
  boost::system::error_code ec;
  auto a = ip::make_address(address, ec);
  if (ec) return;
  a = key(a);
  to.insert(a);
  // A /31 or /32 has no broadcast address of its own.
  if (a.is_v4() && prefix > 0 && prefix < 31) {
    const std::uint32_t host_bits = (std::uint32_t{1} << (32 - prefix)) - 1;
    to.insert(ip::address_v4(a.to_v4().to_uint() | host_bits));
  }
}

bool OwnAddresses::aimable(const ip::address& announced) const {
  const ip::address a = key(announced);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const std::uint32_t v = a.to_v4().to_uint();
    // 0.0.0.0/8 is "this network", which the system takes for this host.
    if (v >> 24 == 0 || v == 0xFFFFFFFFu) return false;
  }
  std::lock_guard lock(mu_);
  return !announced_.contains(a) && !interfaces_.contains(a);
}

}  // namespace fleet
