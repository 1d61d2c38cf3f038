#pragma once
// The `peer` commands: list the machines this one trusts, drop one, and give or take back
// its two rights (control of launches, benchmark jobs), all on `peers.json`. A running agent
// keeps the pins it read until the file changes, so a change takes effect on the peer's next
// connection; nothing is sent to the peer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "agent/pairing/ceremony.hpp"
#include "agent/pairing/client.hpp"
#include "agent/runtime/runtime.hpp"
#include "core/discovery.hpp"
#include "base/result.hpp"
#include "cli/args/peer.hpp"
#include "cli/commands/bench/address.hpp"
#include "cli/commands/context.hpp"
#include "protocol/fleet.hpp"

namespace commands::peer {

// What `peer list` says when nothing is paired: the two ways to add a machine.
inline constexpr const char* kEmptyGuide =
    "No paired machines.\n"
    "\n"
    "To add one, either:\n"
    "  \u00b7 open this machine's control page and use \"Show me how\" \u2014\n"
    "    it hands you one line to run on the machine you are adding; or\n"
    "  \u00b7 if that machine's agent is NOT running, run `corvanectl agent pair`\n"
    "    there and type its code into `corvanectl peer add <host> --code <digits>`.\n";

base::Status list(const Context& c);
base::Status add(const Context& c, const args::PeerAddArgs& a);
base::Status remove(const Context& c, const args::PeerNodeArgs& a);
base::Status grant_control(const Context& c, const args::PeerNodeArgs& a);
base::Status revoke_control(const Context& c, const args::PeerNodeArgs& a);
base::Status grant_bench(const Context& c, const args::PeerNodeArgs& a);
base::Status revoke_bench(const Context& c, const args::PeerNodeArgs& a);

// Whether the id's 64-digit lower-case form begins with `lowered` (already lower case).
bool id_has_prefix(const fleet::NodeId& id, std::string_view lowered);
// The typed text as it is compared with the 64-digit form: lower-cased, not trimmed, and
// with the dashes of the grouped form ("d400-d989-…", or any prefix of it) taken out.
std::string comparable_form(std::string_view typed);
// The pinned ids the typed text (in its comparable form) is a prefix of, by id.
std::vector<fleet::NodeId> matching_node_ids(const identity::Pins& pins, std::string_view typed);
// The fewest hex digits a typed fingerprint may hold: the first group of the grouped form.
inline constexpr std::size_t kShortestPrefix = 4;
// Fails, naming no machine, when the typed text is empty or blank, holds no hex digit, or
// fewer than `kShortestPrefix`: an unset variable in a script must not name every pin.
base::Status check_node_text(std::string_view typed);
// The one pin the typed text names: its id and stored name. Fails as `check_node_text` does,
// with "no paired machine matches {}; …" pointing to `peer list`, or with "{} matches {}
// machines; use more characters: {}" naming each candidate.
base::Result<std::pair<fleet::NodeId, fleet::DisplayName>> find_node(const identity::PinStore& store,
                                                                     std::string_view typed);
// Whole seconds since 1970 by the host's clock; 0 when it reads earlier.
std::uint64_t unix_now(io::context::HostContext& host);
// "just now", "{} min ago", "{} h ago", "{} d ago", "{} mo ago" (a month of 30 days).
std::string age(std::uint64_t seconds);
// The typed code as its 8 digits (`pairing::typed_code`); fails with "a pairing code is 8
// digits, and …" about the text as typed otherwise.
base::Result<std::string> check_code(std::string_view code);

// Why nothing answered at any address (`attempts`, joined by "; "), the first on `port`: what
// to check on the other machine. Carries `peer::reach::NeverReached`.
base::Error unreachable(const std::string& attempts, std::uint16_t port);

// The pieces of a typed target between commas, trimmed, empty ones dropped.
std::vector<std::string> split_target(std::string_view target);

// The addresses the pieces of a typed target (`split_target`) stand for, in order, each found
// as `bench::address::resolve_typed` finds it. None: "could not find the machine to pair with
// — {}" over each piece's failure (which names the piece once), or "{} resolved to no
// addresses", each with what to check.
base::Result<std::vector<discovery::SocketAddress>> resolve_target(
    std::string_view target, const bench::address::Resolvers& via = bench::address::Resolvers::standard(),
    const bench::address::SystemLookup& system = {});

// What one pairing by address needs: the runtime it runs on, this node's pins and identity,
// the code, this node's pairing hello and the target as typed (for the error).
struct PairingContext {
  runtime::Runtime& runtime;
  identity::PinStore pins;
  std::shared_ptr<const identity::Identity> id;
  std::string code;
  ::peer::pair::PeerFrame::Hello hello;
  std::string target;
  // Told of each address at which nothing answered before the next is tried.
  ::peer::join::PassedOver passed_over = nullptr;
};
struct PairedAt {
  ::peer::pair::PairingOutcome outcome;
  discovery::SocketAddress answered;
};
// Pairs through the addresses in order, going on only while nothing answered. Fails with
// "could not pair with {} — {}" over the attempts; when none answered, with "could not reach
// that machine — nothing answered on its peer port." over the attempts and what to check on
// that machine, carrying the never-reached mark.
base::Result<PairedAt> pair_any_address(const std::vector<discovery::SocketAddress>& addresses,
                                        const PairingContext& p);

}  // namespace commands::peer
