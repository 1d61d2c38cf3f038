#pragma once
// `agent pair`: for a machine whose agent is not running. Shows a code here, listens on the
// peer port for the machine that types it (`peer add`), runs the ceremony as responder,
// shows the words, asks, and on a yes pins the other machine without any grant.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/pairing/code.hpp"
#include "agent/pairing/wait.hpp"
#include "base/result.hpp"
#include "cli/args/agent.hpp"
#include "cli/commands/context.hpp"

namespace commands::agentpair {

base::Status run(const Context& c, const args::AgentPairArgs& a);

// This machine's addresses another machine could dial, best link first, without virtual
// and loopback links; the host name (or "<this-machine>") when there are none or the
// interfaces cannot be read.
std::vector<std::string> hint_hosts(const Context& c);

// How one of this machine's addresses is written in the `peer add` hint: the host alone on
// the default peer port, else with the port ("[{}]:{}" for an IPv6 address).
std::string display_address(std::string_view host, std::uint16_t port);
std::vector<std::string> display_addresses(const std::vector<std::string>& hosts, std::uint16_t port);

// What is shown while waiting: the code, the line to run on the other machine with
// `shown_hosts` (as `display_addresses` writes them), and how long and how often it is good.
std::string code_text(const pairing::PairingCode& code, const std::vector<std::string>& shown_hosts,
                      const pairing::WaitLimits& limits);

// Why the peer port could not be bound: held by this machine's agent (its browser port
// answered) or by something this command cannot name. `cause` is the bind's error.
base::Error bind_refusal(std::uint16_t port, bool agent_answered, std::error_code cause);

}  // namespace commands::agentpair
