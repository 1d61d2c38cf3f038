#pragma once
// `agent install --join CODE@HOST`: after installing, pair this machine with the fleet
// member that showed the code, and pin it with the grants given on the command line.

#include <memory>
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

// Splits at the last "@"; the code must be 8 digits and at least one host must remain.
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

// The join after the install report: resolve, pair, pin with the grants, report.
base::Status join_after_install(const Context& c, const JoinTarget& target, const args::AgentInstallArgs& options);

}  // namespace commands::service
