#pragma once
// `agent install --join CODE@HOST`: after installing, pair this machine with the fleet
// member that showed the code, and pin it with the grants given on the command line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/client.hpp"
#include "agent/runtime/runtime.hpp"
#include "base/result.hpp"
#include "cli/args/agent.hpp"
#include "cli/commands/context.hpp"
#include "core/discovery.hpp"

namespace commands::service {

struct JoinTarget {
  std::string code;                // exactly 8 ASCII digits
  std::vector<std::string> hosts;  // at least one, in the order given
  friend bool operator==(const JoinTarget&, const JoinTarget&) = default;
};

// Splits at the last "@"; the code must be 8 digits (as `pairing::typed_code` reads them) and
// at least one host must remain.
base::Result<JoinTarget> parse_join(std::string_view text);
// The pieces between commas, trimmed, empty ones dropped, order kept.
std::vector<std::string> split_join_hosts(std::string_view text);

// The machine that accepted this one.
struct JoinedPeer {
  ::peer::pair::PairingOutcome outcome;
  discovery::SocketAddress answered;
};

// Tries the addresses in order ("\njoining the fleet at {}…" before each), going on only
// while nothing answered. Fails with the attempts joined by "; "; when none answered, the
// never-reached mark is its cause.
base::Result<JoinedPeer> join_fleet(const Context& c, const std::vector<discovery::SocketAddress>& addresses,
                                    runtime::Runtime& rt, std::shared_ptr<const identity::Identity> id,
                                    const identity::PinStore& pins, const std::string& code,
                                    ::peer::join::Limits limits = {});

// Why `agent install --join` stops before installing anything when something answers on
// 127.0.0.1:`port`: the service would start beside the running agent and fail to bind, and
// stay installed when the join then failed. Gives the line that joins through that agent.
base::Error agent_already_running(std::uint16_t port, const JoinTarget& target, const args::AgentInstallArgs& options);

// What a join reports, `name` as the terminal may show it: with `bench_granted`, whether the
// asked-for bench grant was written (and if not, the command that writes it).
std::string joined_report(std::string_view name, std::string_view short_id, std::string_view words,
                          std::optional<bool> bench_granted);

// The join after the install report: resolve, pair, pin with the grants, report.
base::Status join_after_install(const Context& c, const JoinTarget& target, const args::AgentInstallArgs& options);

}  // namespace commands::service
