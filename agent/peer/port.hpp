#pragma once
// The port the peer listener has bound, 0 until it has. Written once by the listener, read by
// browser sessions when they mint a join code.

#include <atomic>
#include <cstdint>

namespace agent::daemon {

inline std::atomic<std::uint16_t> PEER_ACCEPTING_PORT{0};

}  // namespace agent::daemon
