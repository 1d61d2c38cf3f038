/*
 * Turns hexadecimal text into bytes in two passes, so that a bad character is reported with its
 * position before an odd length is, and no byte is decoded until the whole text has been checked.
 */
#include "agent/identity/hex.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace identity::hex {

base::Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  using base::text::hex_digit_value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      auto c = static_cast<unsigned char>(text[i]);
      return base::fail(c >= 0x20 && c < 0x7f ? base::Error::format("invalid character '{}' at position {}", text[i], i)
                                              : base::Error::format("invalid byte 0x{:02x} at position {}", c, i));
    }
  }
  if (text.size() % 2 != 0) return base::fail(base::Error("odd number of digits"));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
  }
  return out;
}

}  // namespace identity::hex
