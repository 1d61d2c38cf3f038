#pragma once
// Test support: reading a runtime channel from a test's own thread, with a bound.

#include <chrono>
#include <optional>
#include <thread>

#include "agent/discovery/beacon.hpp"
#include "agent/runtime/broadcast.hpp"

namespace testsupport {

// What `rx` gives next within `limit` (an empty `Received` once the channel closed and was
// drained); nothing when the limit passes first.
template <class Receiver>
auto next_within(Receiver& rx, std::chrono::steady_clock::duration limit) -> decltype(rx.poll()) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto got = rx.poll()) return got;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The next beacon on `rx` from `id`, passing over the others, within `limit`.
inline std::optional<discovery::Beacon> next_from(discovery::BeaconReceiver& rx, const fleet::NodeId& id,
                                                  std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto got = next_within(rx, until - now);
    if (!got || !got->value) return std::nullopt;
    if (got->value->id == id) return got->value;
  }
  return std::nullopt;
}

}  // namespace testsupport
