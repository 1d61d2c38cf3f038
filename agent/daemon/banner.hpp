#pragma once
// The texts of the start banner, each decided from what start-up found.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/telemetry.hpp"
#include "protocol/fleet.hpp"

namespace agent::daemon {

// Discovery started on a machine without a network yet.
inline constexpr const char* kDiscoveryWaits =
    "no network yet: discovery will begin when this machine joins one\n";
// The main task's line when it does not discover: a peer is then added by hand, with the
// whole command that does it.
inline constexpr const char* kNoDiscovery =
    "discovery disabled; add peers with `corvanectl peer add <host> --code <code>`, the code shown by "
    "`corvanectl agent pair` on that machine\n";

// How a link class is named in the cluster address line.
std::string_view link_label(fleet::LinkClass c);

// "telemetry: gpu={} clock={} memory={}".
std::string telemetry_line(const telemetry::DeviceCaps& caps);

// The mode line: control only, docker ok, or why docker cannot be used.
std::string mode_line(bool client, const std::optional<std::string>& reason);

// The block around the token, exactly as printed (it carries its own line breaks); empty
// when a token exists but standard error is no terminal.
std::string token_block(const std::optional<std::string>& token, bool terminal);

// The two lines of the trust note.
std::string trust_note(bool client);

// The address texts of `addresses` that read as IP addresses, in order.
std::vector<boost::asio::ip::address> parse_addresses(const std::vector<fleet::NodeAddress>& addresses);

}  // namespace agent::daemon
