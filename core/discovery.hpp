#pragma once
// How this node names itself, and how a machine a person typed is found. Typing an address
// is a first-class way to reach a machine, not a fallback: multicast is often filtered
// (client isolation on enterprise wireless, switches that drop it, point-to-point links).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/io/env.hpp"
#include "protocol/fleet.hpp"

namespace discovery {

// The host name (else `HOSTNAME`) cleaned as a display name, or "corvane-node" when there
// is none.
fleet::DisplayName local_display_name(const io::env::Environment& env);
// The name of the operating system this build runs on.
std::string local_os();

// The "host:port" text the resolver is given for a typed address (`default_port` is the
// port of one that names none; callers pass `ports::kPeer`): trimmed; a bracketed
// address keeps its port or gets the default; a bare IPv6 address is bracketed; any other
// text with a colon is taken as it is (host:port, or something the resolver refuses); the
// rest gets ":" and the default port.
std::string manual_target(std::string_view typed, std::uint16_t default_port);

// One resolved address to dial: the numeric IP address and the port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool v6 = false;
  // "10.0.0.2:34334", "[fe80::1]:34334".
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Every address the system resolver gives for the typed text, in its order (a name's
// stream addresses, each once). A name that resolves to nothing is an empty list, not an
// error; callers decide what that means. A failure is "resolving {}" with the trimmed text,
// caused by the resolver's own error.
base::Result<std::vector<SocketAddress>> resolve_manual(std::string_view typed, std::uint16_t default_port);

}  // namespace discovery
