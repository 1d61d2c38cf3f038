// Every mDNS packet comes from whoever is on the link: whatever the bytes, decoding returns a
// message or an error, a decoded message encodes and decodes back to itself, and the
// browser's cache and the responder's answers take it without harm.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/discovery/dns.hpp"
#include "agent/discovery/mdns/cache.hpp"
#include "agent/discovery/mdns/records.hpp"

namespace dns = discovery::dns;
namespace mdns = discovery::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = dns::decode(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  if (auto bytes = dns::encode(*m)) {
    auto back = dns::decode(*bytes);
    if (!back || !(*back == *m)) std::abort();
  }
  static const mdns::Service service = [] {
    mdns::Service s;
    s.type = dns::Name::parse("_corvanectl._tcp.local.");
    s.instance = s.type.prepend("corvane-0123456789abcdef");
    s.host = dns::Name::parse("corvane-0123456789abcdef.local.");
    s.port = 34334;
    s.addresses = {boost::asio::ip::make_address("10.0.0.1")};
    s.txt = {"id=0123", "cl=1"};
    return s;
  }();
  (void)mdns::answer(*m, {service}, size % 2 == 0);
  mdns::BrowseCache cache(service.type);
  auto now = mdns::Clock::now();
  (void)cache.feed(*m, now);
  (void)cache.missing();
  (void)cache.expire(now + std::chrono::hours(2));
  return 0;
}
