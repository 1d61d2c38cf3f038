#pragma once
// peers.json read for a decision about a peer (admitting a caller, checking a grant): on the
// blocking pool with a time limit, so that a wedged disk holds a pool thread and never an I/O
// worker serving other connections.

#include <chrono>

#include "agent/identity/pins.hpp"
#include "agent/runtime/asio.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/clock.hpp"
#include "base/result.hpp"

namespace peer {

using namespace std::chrono_literals;

// A small file under a lock-free read; a disk that takes longer than this is wedged.
inline constexpr runtime::Clock::duration kPinReadLimit = 5s;

// The pins as they are now; a read still running at `limit` is an error naming the limit.
runtime::Task<base::Result<identity::Pins>> read_pins(identity::PinStore pins, runtime::BlockingPool& pool,
                                                      runtime::Clock& clock,
                                                      runtime::Clock::duration limit = kPinReadLimit);

}  // namespace peer
