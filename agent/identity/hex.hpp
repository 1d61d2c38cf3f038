#pragma once
// Hexadecimal text of keys and tokens: written in lower case, read in either case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace identity::hex {

std::string encode(std::span<const std::uint8_t> bytes);

// Fails with "invalid character '{}' at position {}" (or "invalid byte 0x{:02x} …" when it is not
// printable ASCII), else "odd number of digits".
base::Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace identity::hex
