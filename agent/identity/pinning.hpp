#pragma once
// The two changes of a pin that the fleet makes: pinning a machine after a pairing, and
// noting where a pinned machine was last reached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/identity/pins.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"

namespace fleet::pinning {

// Pins the machine with the bench grant cleared, replacing any pin it had whole.
base::Status record_pairing(const identity::PinStore& store, const NodeId& id, std::string public_key,
                            DisplayName name, std::uint64_t paired_at, std::optional<std::string> last_address,
                            bool controller);

// Records `address` as the pinned machine's last address; does nothing (and writes
// nothing) when the machine is not pinned or that address is already recorded.
base::Status remember_address(const identity::PinStore& store, const NodeId& id, std::string_view address);

}  // namespace fleet::pinning
