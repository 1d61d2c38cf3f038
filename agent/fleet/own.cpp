#include "agent/fleet/own.hpp"

#include <charconv>

#include "agent/identity/proven.hpp"

namespace fleet {

namespace ip = boost::asio::ip;

OwnAddresses::OwnAddresses(const std::vector<std::string>& interfaces, const std::vector<NodeAddress>& reachable) {
  for (const std::string& text : interfaces) {
    const auto slash = text.find('/');
    unsigned prefix = 0;
    if (slash != std::string::npos) std::from_chars(text.data() + slash + 1, text.data() + text.size(), prefix);
    add(text.substr(0, slash), prefix);
  }
  for (const NodeAddress& a : reachable) add(a.addr, a.prefix_len);
}

void OwnAddresses::add(const std::string& address, unsigned prefix) {
  boost::system::error_code ec;
  auto a = ip::make_address(address, ec);
  if (ec) return;
  a = identity::plain(a);
  own_.insert(a);
  // A /31 or /32 has no broadcast address of its own.
  if (a.is_v4() && prefix > 0 && prefix < 31) {
    const std::uint32_t host_bits = (std::uint32_t{1} << (32 - prefix)) - 1;
    own_.insert(ip::address_v4(a.to_v4().to_uint() | host_bits));
  }
}

bool OwnAddresses::aimable(const ip::address& announced) const {
  const ip::address a = identity::plain(announced);
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const std::uint32_t v = a.to_v4().to_uint();
    // 0.0.0.0/8 is "this network", which the system takes for this host.
    if (v >> 24 == 0 || v == 0xFFFFFFFFu) return false;
  }
  return !own_.contains(a);
}

}  // namespace fleet
