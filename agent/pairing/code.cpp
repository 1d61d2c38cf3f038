/*
 * Makes the pairing code from random bytes, shows it in two groups, and turns what a person typed
 * back into bare digits. Strings holding code digits are wiped when dropped or rejected here.
 */
#include "agent/pairing/code.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "core/secret.hpp"

namespace pairing {

namespace {

constexpr std::size_t kDigits = 8;
// 250 = 25 × 10: the bytes below it map evenly onto the ten digits.
constexpr unsigned kUnbiasedBound = 250;

}  // namespace

PairingCode PairingCode::from_bytes(const std::function<std::uint8_t()>& next_byte) {
  PairingCode code;
  code.text_.reserve(kDigits);
  while (code.text_.size() < kDigits) {
    std::uint8_t b = next_byte();
    // Bytes run to 255, so without this skip the digits 0 to 5 would each have 26 source bytes and
    // the others 25. A byte of 137 gives '7'; 253 is drawn again.
    if (b >= kUnbiasedBound) continue;
    code.text_.push_back(static_cast<char>('0' + b % 10));
  }
  return code;
}

PairingCode PairingCode::generate() {
  return from_bytes([] {
    std::uint8_t b = 0;
    if (auto r = secret::fill_random(std::span(&b, 1)); !r) {
      std::fprintf(stderr, "the OS must supply entropy: %s\n", r.error().message().c_str());
      std::abort();
    }
    return b;
  });
}

PairingCode::PairingCode(PairingCode&& o) noexcept : text_(o.text_) { secret::wipe(o.text_); }

PairingCode::~PairingCode() { secret::wipe(text_); }

std::string PairingCode::grouped() const {
  // A moved-from code no longer holds its digits, and `substr(4)` throws on a text shorter than
  // four.
  if (text_.size() != kDigits) return text_;
  return text_.substr(0, 4) + " " + text_.substr(4);
}

bool looks_like_code(std::string_view text) {
  if (text.size() != kDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> typed_code(std::string_view text) {
  if (looks_like_code(text)) return std::string(text);
  constexpr std::size_t kGroup = kDigits / 2;
  // "1234-5678" has 9 characters with the dash at index 4, and yields "12345678".
  if (text.size() != kDigits + 1 || (text[kGroup] != ' ' && text[kGroup] != '-')) return std::nullopt;
  std::string digits;
  digits.reserve(kDigits);
  digits.append(text.substr(0, kGroup)).append(text.substr(kGroup + 1));
  if (looks_like_code(digits)) return digits;
  secret::wipe(digits);
  return std::nullopt;
}

}  // namespace pairing
