#pragma once
// Fixed node identities for the pairing tests: every byte of the seed is `b`.

#include <array>
#include <cstdint>

#include "agent/identity/identity.hpp"

namespace pairingtest {

inline identity::Identity id_from(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(b);
  return identity::Identity::from_seed(seed).value();
}

}  // namespace pairingtest
