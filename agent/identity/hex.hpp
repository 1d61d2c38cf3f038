#pragma once
// Reading the hexadecimal text of a public key offered by another machine.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace identity::hex {

// Digits of either case. Fails with "invalid character '{}' at position {}" (or "invalid
// byte 0x{:02x} …" when it is not printable ASCII), else "odd number of digits".
base::Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace identity::hex
