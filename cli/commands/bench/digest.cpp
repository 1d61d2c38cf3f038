/*
 * Hashes a byte string with OpenSSL's one-shot digest call and turns only the bytes that call
 * reports into lower-case hex.
 */
#include "cli/commands/bench/digest.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "base/text.hpp"

namespace commands::bench {

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return base::text::hex_lower(std::span<const std::uint8_t>(md.data(), len));
}

}  // namespace commands::bench
