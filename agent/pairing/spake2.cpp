#include "agent/pairing/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pairing::spake2 {

namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// Derived once from the library's HKDF seed expansion and its search for a point of the
// prime-order subgroup; too costly to repeat here without field arithmetic, so it is kept as
// its encoding and checked against the library by the tests.
constexpr Element kS = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                        0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                        0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

// The library's elements are never the neutral one: a zero scalar multiplies to it, which
// libsodium refuses, so such a product is left out of a sum instead.
bool is_zero(const Bytes32& s) { return sodium_is_zero(s.data(), s.size()) == 1; }

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

void hmac(const Bytes32& key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint8_t counter,
          Bytes32& out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, a.data(), a.size());
  crypto_auth_hmacsha256_update(&st, b.data(), b.size());
  if (counter != 0) crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
}

// The password's share of an element: pw·S, or nothing for a zero scalar.
bool blinding(const Bytes32& pw_scalar, Element& out) {
  if (is_zero(pw_scalar)) return false;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), pw_scalar.data(), kS.data()) != 0) std::abort();
  return true;
}

}  // namespace

std::string_view name(Fault f) {
  switch (f) {
    case Fault::WrongLength: return "WrongLength";
    case Fault::BadSide: return "BadSide";
    case Fault::CorruptMessage: return "CorruptMessage";
    case Fault::ReflectedMessage: return "ReflectedMessage";
  }
  return "CorruptMessage";
}

const Element& blinding_point() { return kS; }

Bytes32 password_scalar(std::span<const std::uint8_t> password) {
  static constexpr std::string_view kInfo = "SPAKE2 pw";
  const auto info = std::span(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size());
  // HKDF with an empty salt extracts under a key of 32 zero bytes.
  Bytes32 salt{}, prk, t1, t2;
  hmac(salt, password, {}, 0, prk);
  hmac(prk, {}, info, 1, t1);
  hmac(prk, t1, info, 2, t2);
  // 48 bytes read as a big-endian number, turned little-endian for the reduction.
  std::array<std::uint8_t, 64> wide{};
  for (std::size_t i = 0; i < 32; ++i) wide[47 - i] = t1[i];
  for (std::size_t i = 0; i < 16; ++i) wide[15 - i] = t2[i];
  Bytes32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t1.data(), t1.size());
  sodium_memzero(t2.data(), t2.size());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

Symmetric::Secrets::~Secrets() {
  sodium_memzero(password_hash.data(), password_hash.size());
  sodium_memzero(pw_scalar.data(), pw_scalar.size());
  sodium_memzero(xy_scalar.data(), xy_scalar.size());
}

Symmetric Symmetric::start(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
                           Message& outgoing) {
  // 64 random bytes reduced modulo the order, as the library draws its scalar: uniform.
  secret::Bytes<64> wide;
  Bytes32 scalar{};
  while (is_zero(scalar)) {
    if (auto r = secret::fill_random(wide.span()); !r) {
      std::fprintf(stderr, "the OS must supply entropy: %s\n", r.error().message().c_str());
      std::abort();
    }
    crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data.data());
  }
  Symmetric s = start_with(password, identity, scalar, outgoing);
  sodium_memzero(scalar.data(), scalar.size());
  return s;
}

Symmetric Symmetric::start_with(std::span<const std::uint8_t> password, std::span<const std::uint8_t> identity,
                                std::span<const std::uint8_t, 32> scalar, Message& outgoing) {
  Symmetric s;
  std::copy(scalar.begin(), scalar.end(), s.secrets_->xy_scalar.begin());
  s.secrets_->pw_scalar = password_scalar(password);
  s.secrets_->password_hash = sha256(password);
  s.identity_hash_ = sha256(identity);

  Element x;
  if (crypto_scalarmult_ed25519_base_noclamp(x.data(), s.secrets_->xy_scalar.data()) != 0) std::abort();
  Element blind;
  if (blinding(s.secrets_->pw_scalar, blind)) {
    crypto_core_ed25519_add(s.outgoing_.data(), x.data(), blind.data());
  } else {
    s.outgoing_ = x;
  }
  sodium_memzero(x.data(), x.size());
  outgoing[0] = kSymmetricSide;
  std::copy(s.outgoing_.begin(), s.outgoing_.end(), outgoing.begin() + 1);
  return s;
}

base::Result<void, Fault> Symmetric::finish(std::span<const std::uint8_t> incoming, Key& key) const {
  if (incoming.size() != kMessageSize) return base::fail(Fault::WrongLength);
  if (incoming[0] != kSymmetricSide) return base::fail(Fault::BadSide);
  Element y;
  std::copy(incoming.begin() + 1, incoming.end(), y.begin());
  // Canonical, on the curve, in the prime-order subgroup and not of small order.
  if (crypto_core_ed25519_is_valid_point(y.data()) != 1) return base::fail(Fault::CorruptMessage);
  if (y == outgoing_) return base::fail(Fault::ReflectedMessage);

  Element unblinded = y;
  Element blind;
  if (blinding(secrets_->pw_scalar, blind)) crypto_core_ed25519_sub(unblinded.data(), y.data(), blind.data());
  Element k;
  // Fails only when the unblinded element is the neutral one: a message made to cancel
  // this side's blinding, refused rather than keyed to a known point.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), secrets_->xy_scalar.data(), unblinded.data()) != 0) {
    return base::fail(Fault::CorruptMessage);
  }
  const Element& first = std::min(y, outgoing_);
  const Element& second = std::max(y, outgoing_);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, secrets_->password_hash.data(), 32);
  crypto_hash_sha256_update(&st, identity_hash_.data(), 32);
  crypto_hash_sha256_update(&st, first.data(), 32);
  crypto_hash_sha256_update(&st, second.data(), 32);
  crypto_hash_sha256_update(&st, k.data(), 32);
  crypto_hash_sha256_final(&st, key.data.data());
  sodium_memzero(&st, sizeof st);
  sodium_memzero(k.data(), k.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  return {};
}

}  // namespace pairing::spake2
