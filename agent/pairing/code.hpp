#pragma once
// The 8-digit pairing code a person reads off one machine and types on the other.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pairing {

// Exactly 8 ASCII digits. The held text is wiped when the code goes away; copies taken
// out of it are plain texts.
class PairingCode {
 public:
  // A fresh code from the kernel's entropy. Stops the process with "the OS must supply
  // entropy" when the kernel cannot give any.
  static PairingCode generate();
  // The same from a source of single random bytes: bytes of 250 and above are passed over,
  // so that each digit is equally likely.
  static PairingCode from_bytes(const std::function<std::uint8_t()>& next_byte);

  const std::string& text() const { return text_; }
  // "1234 5678", for a person to read; never accepted as a code.
  std::string grouped() const;

  // A short text lives inside the object: moving copies it, so the source is wiped.
  PairingCode(PairingCode&& o) noexcept;
  PairingCode& operator=(PairingCode&&) = delete;
  PairingCode(const PairingCode&) = delete;
  PairingCode& operator=(const PairingCode&) = delete;
  ~PairingCode();

 private:
  PairingCode() = default;
  std::string text_;
};

// Exactly 8 bytes, each an ASCII digit.
bool looks_like_code(std::string_view text);

// A code as a person types it, as its 8 digits: the digits alone, or the two groups of four
// as `grouped` shows them with one space or one dash between. Nothing for any other text,
// which the caller then refuses as typed.
std::optional<std::string> typed_code(std::string_view text);

}  // namespace pairing
