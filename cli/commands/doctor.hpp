#pragma once
// The lines of the `doctor` report: a label column, then an "ok" detail, a plain
// statement, or a PROBLEM with advice lines indented under it. Also the one-line
// cluster-address status of the agent's start banner, in the same vocabulary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace commands::doctor {

struct DoctorLine {
  std::string text;  // the whole line, advice lines included, without the final line feed
  bool problem = false;
  bool operator==(const DoctorLine&) const = default;
};

DoctorLine ok_line(std::string_view label, std::string_view detail);
DoctorLine problem_line(std::string_view label, std::string_view summary, const std::vector<std::string>& advice);
DoctorLine agent_line(bool listening, std::uint16_t port);
DoctorLine peers_line(bool listening, std::uint16_t port);
// The same, knowing the peer port the agent was started with (`ports::started_peer_port`):
// `port` is the standard one, which is all this probes. Nothing known: an agent on a port of
// its own cannot be told from one kept off the standard port, and the line says both.
DoctorLine peers_line(bool listening, std::uint16_t port, std::optional<std::uint16_t> started_on);
// `reachable`: (interface name, address text) pairs, preferred first.
DoctorLine network_line(const std::vector<std::pair<std::string, std::string>>& reachable);
DoctorLine disk_line(std::uint64_t free_bytes, std::string_view path);

// What `agent run` found when it looked for a cluster address.
struct NoUsableLink {};
struct InterfacesUnreadable {
  std::string error;
};
struct ClusterAddress {
  std::string addr;
  std::string label;  // the label of its link class
};
using ClusterAddressStatus = std::variant<NoUsableLink, InterfacesUnreadable, ClusterAddress>;
std::string cluster_address_summary(const ClusterAddressStatus& status);

}  // namespace commands::doctor
