#include "agent/identity/hex.hpp"

#include <fmt/format.h>

namespace identity::hex {

namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) {
      auto c = static_cast<unsigned char>(text[i]);
      return base::fail(c >= 0x20 && c < 0x7f ? base::Error::format("invalid character '{}' at position {}", text[i], i)
                                              : base::Error::format("invalid byte 0x{:02x} at position {}", c, i));
    }
  }
  if (text.size() % 2 != 0) return base::fail(base::Error("odd number of digits"));
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  }
  return out;
}

}  // namespace identity::hex
