#pragma once
// Where the ranks of a multi-node launch meet: which of the head's addresses to use, whether
// an address lies on one of this node's subnets, whether anything answers there, and the
// reason a rank gives when it cannot reach it. Pure except `answers`, which dials.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/fleet.hpp"

namespace rendezvous {

inline constexpr std::chrono::milliseconds kProbeTimeout{2000};

// Whether anything answered at address and port within `timeout`. A refused or reset
// connection counts: the machine is there even if nothing listens yet. Text that is not an
// IP address (a host name too) is false at once; no name is resolved.
bool answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds timeout = kProbeTimeout);

// The rank host's probe, replaceable in tests.
class Reachability {
 public:
  virtual ~Reachability() = default;
  virtual bool answers(std::string_view address, std::uint16_t port) = 0;
};

class TcpProbe final : public Reachability {
 public:
  bool answers(std::string_view address, std::uint16_t port) override { return rendezvous::answers(address, port); }
};

// Whether two dotted IPv4 addresses share their first `prefix_len` bits (1 to 32).
bool shares_network(std::string_view a, std::uint8_t prefix_len, std::string_view b);

// Whether `address` lies on the subnet of some local address (each with its own prefix).
bool on_local_subnet(std::string_view address, const std::vector<fleet::NodeAddress>& local);

// The head address to meet at: a rendezvous-capable candidate on a local subnet when there
// is one, else any rendezvous-capable candidate; best link, then fastest, then the last.
std::optional<fleet::NodeAddress> best_reachable(const std::vector<fleet::NodeAddress>& candidates,
                                                 const std::vector<fleet::NodeAddress>& local);

// Why a rank cannot reach `address`, naming the subnets this node is on.
std::string explain(std::string_view address, const std::vector<fleet::NodeAddress>& local);

}  // namespace rendezvous
