#pragma once
// SPAKE2 in its symmetric form over the Ed25519 group, speaking the same messages and
// deriving the same key as python-spake2's `SPAKE2_Symmetric` with its default parameters:
// both sides blind their element with one fixed point S, and the key hashes the password,
// the shared identity, both elements in sorted order and the shared point.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "core/secret.hpp"

namespace pairing::spake2 {

inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kMessageSize = 1 + kElementSize;
inline constexpr std::uint8_t kSymmetricSide = 0x53;  // 'S'

using Element = std::array<std::uint8_t, kElementSize>;
using Message = std::array<std::uint8_t, kMessageSize>;
using Key = secret::Bytes<32>;

// Why a peer's message was refused; the names are what the error texts show.
enum class Fault { WrongLength, BadSide, CorruptMessage, ReflectedMessage };
std::string_view name(Fault f);

// One side's secret state between sending its message and receiving the other's. The
// scalars are wiped when it goes away.
class Symmetric {
 public:
  // Draws the secret scalar from the kernel; returns the state and the outgoing message.
  static Symmetric start(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
                         Message& outgoing);
  // The same with a given secret scalar (little-endian, below the group order), for tests
  // that must reproduce another implementation's message.
  static Symmetric start_with(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
                              std::span<const std::uint8_t, 32> scalar, Message& outgoing);

  // The shared key from the peer's message. Any well-formed message gives a key; a wrong
  // password only makes the keys differ.
  base::Result<void, Fault> finish(std::span<const std::uint8_t> incoming, Key& key) const;

  Symmetric(Symmetric&&) noexcept = default;
  Symmetric& operator=(Symmetric&&) noexcept = default;
  Symmetric(const Symmetric&) = delete;
  Symmetric& operator=(const Symmetric&) = delete;

 private:
  Symmetric() = default;
  struct Secrets {
    std::array<std::uint8_t, 32> password_hash{};  // SHA-256 of the password
    std::array<std::uint8_t, 32> pw_scalar{};
    std::array<std::uint8_t, 32> xy_scalar{};
    ~Secrets();
  };
  std::unique_ptr<Secrets> secrets_ = std::make_unique<Secrets>();
  std::array<std::uint8_t, 32> identity_hash_{};
  Element outgoing_{};
};

// The password's scalar: HKDF-SHA256 (empty salt, info "SPAKE2 pw") expanded to 48 bytes,
// read big-endian and reduced modulo the group order; little-endian on return.
std::array<std::uint8_t, 32> password_scalar(std::span<const std::uint8_t> password);

// The blinding point S, the library's `arbitrary_element(b"symmetric")`.
const Element& blinding_point();

}  // namespace pairing::spake2
