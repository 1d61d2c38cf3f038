#pragma once
// The records of one advertised service and the answers a responder gives from them: the
// DNS-SD pointer, service, text and host-address records, answered to multicast queries and
// to the one-shot ("legacy") unicast queries of ordinary resolvers. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/discovery/beacon.hpp"
#include "agent/discovery/dns.hpp"

namespace discovery::mdns {

// Lifetimes: host-bound records short, the others as DNS-SD suggests; a legacy reply
// never promises more than ten seconds.
inline constexpr std::uint32_t kHostTtl = 120, kOtherTtl = 4500, kLegacyTtl = 10;

struct Service {
  dns::Name type;      // "_corvanectl._tcp.local."
  dns::Name instance;  // the instance label, then the type
  dns::Name host;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address> addresses;
  std::vector<std::string> txt;  // "key=value" strings
};

// Fails with the reason when a label, the host name or a TXT entry cannot be carried.
base::Result<Service> build_service(std::string_view instance, std::string_view type, std::string_view host,
                                    std::uint16_t port, std::vector<boost::asio::ip::address> addresses,
                                    const TxtPairs& txt);

// Every record of the service; with `goodbye`, all with the zero lifetime that withdraws them.
std::vector<dns::Record> records_of(const Service& s, bool goodbye = false);

// The reply to `query` from the services, or nothing when it asks for none of their records.
// A legacy query (from a port other than the mDNS port) is answered like a unicast DNS
// server: same id, the questions repeated, short lifetimes, no cache-flush bits. Answers
// the querier already holds with more than half their lifetime left are left out.
std::optional<dns::Message> answer(const dns::Message& query, const std::vector<Service>& services, bool legacy);

// The unsolicited announcement of a service (or its goodbye).
dns::Message announcement(const Service& s, bool goodbye);

// The goodbye for the addresses `was` names and `now` does not, when the same service is
// published anew; nothing when it lost none. Without the cache-flush bit: a goodbye withdraws
// the one address it names, never the others a cache holds for that host.
std::optional<dns::Message> withdrawn(const Service& was, const Service& now);

// The goodbye, said again, for those of the records `gone` withdrew that none of `services`
// has taken up again since; nothing when none is left.
std::optional<dns::Message> still_gone(const std::vector<dns::Record>& gone, const std::vector<Service>& services);

}  // namespace discovery::mdns
