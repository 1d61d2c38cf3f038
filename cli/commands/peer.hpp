#pragma once
// The `peer` commands: list the machines this one trusts, drop one, and give or take back
// its two rights (control of launches, benchmark jobs), all on `peers.json`. A running agent
// reads the pins afresh on every use, so a change takes effect on the peer's next
// connection; nothing is sent to the peer.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/identity/pins.hpp"
#include "base/result.hpp"
#include "cli/args/peer.hpp"
#include "cli/commands/context.hpp"
#include "protocol/fleet.hpp"

namespace commands::peer {

base::Status list(const Context& c);
base::Status add(const Context& c, const args::PeerAddArgs& a);
base::Status remove(const Context& c, const args::PeerNodeArgs& a);
base::Status grant_control(const Context& c, const args::PeerNodeArgs& a);
base::Status revoke_control(const Context& c, const args::PeerNodeArgs& a);
base::Status grant_bench(const Context& c, const args::PeerNodeArgs& a);
base::Status revoke_bench(const Context& c, const args::PeerNodeArgs& a);

// Whether the id's 64-digit lower-case form begins with `lowered` (already lower case).
bool id_has_prefix(const fleet::NodeId& id, std::string_view lowered);
// The pinned ids the typed text (lower-cased, not trimmed) is a prefix of, by id.
std::vector<fleet::NodeId> matching_node_ids(const identity::Pins& pins, std::string_view typed);
// The one pin the typed text names: its id and stored name. Fails with "no paired machine
// matches {}" or "{} matches {} machines; use more characters".
base::Result<std::pair<fleet::NodeId, fleet::DisplayName>> find_node(const identity::PinStore& store,
                                                                     std::string_view typed);
// Whole seconds since 1970 by the host's clock; 0 when it reads earlier.
std::uint64_t unix_now(io::context::HostContext& host);
// "just now", "{} min ago", "{} h ago", "{} d ago", "{} mo ago" (a month of 30 days).
std::string age(std::uint64_t seconds);
// Fails with "a pairing code is 8 digits, and …" unless the code is exactly 8 ASCII digits.
base::Status check_code(std::string_view code);

}  // namespace commands::peer
