#pragma once
// The channel binding of a pairing: 32 bytes both ends of one TLS 1.3 connection export
// under a fixed label. A machine in the middle that runs a TLS session towards each side
// gets two different bindings, so the key confirmation fails on both ends.

#include "agent/pairing/exchange.hpp"
#include "agent/peer/link.hpp"
#include "base/result.hpp"

namespace pairing {

inline constexpr std::size_t kBindingLen = 32;

// From the side that dialled / from the side that accepted, once the handshake is done.
// Fails with "exporting TLS keying material" over the library's reason.
base::Result<Bytes> binding_from_client(peer::link::TlsStream& stream);
base::Result<Bytes> binding_from_server(peer::link::TlsStream& stream);

}  // namespace pairing
