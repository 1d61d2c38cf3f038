#pragma once
// Plain words for a machine that tried to join and was turned away. An agent whose join
// window is closed refuses the joiner's certificate only after the joiner has finished its
// half of the TLS handshake, so the refusal surfaces later, on the first frame, as an
// alert, a closed connection or a broken pipe: texts that tell a person nothing.

#include "base/error.hpp"

namespace peer::join {

inline constexpr const char* kNotAccepting =
    "that machine is not accepting a new member right now.\n"
    "An invitation is good for one machine, once, and it expires. Mint a fresh one and run this again.";

// When a failed exchange's whole chain mentions a refused handshake, a broken pipe, a
// certificate or a closed connection: `kNotAccepting` alone, or over the other machine's
// refusal when it sent one; otherwise the error unchanged.
base::Error explain(base::Error error);

}  // namespace peer::join
