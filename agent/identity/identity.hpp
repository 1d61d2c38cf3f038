#pragma once
// This node's long-lived Ed25519 key, kept as its 32-byte seed in `agent.key`, and the
// NodeId other machines pin it under: the SHA-256 of the raw public key.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/fleet.hpp"

namespace identity {

inline constexpr const char* kKeyFile = "agent.key";

using PublicKey = std::array<std::uint8_t, 32>;

class Identity {
 public:
  // The identity kept in `dir`/agent.key, made and stored first when there is no such file.
  // Only a missing file leads to a new key; a file that cannot be read, that is not exactly
  // 32 bytes, or that other accounts can read or write is an error and is left as it is.
  static base::Result<Identity> load_or_create(const std::filesystem::path& dir);
  // A fresh identity from the kernel's entropy; nothing is written. Stops the process when
  // the kernel cannot supply the entropy.
  static Identity generate();
  // The identity of a known seed (the RFC 8032 expansion); fails only when the key library does.
  static base::Result<Identity> from_seed(std::span<const std::uint8_t, 32> seed);

  const fleet::NodeId& node_id() const { return id_; }
  const PublicKey& public_key() const { return public_; }
  // The public key as 64 lower-case hexadecimal digits, as pins and pairing frames carry it.
  std::string public_key_hex() const;
  // The signing key, for the peer channel's certificate and handshake; never null.
  EVP_PKEY* signing_key() const { return key_.get(); }

 private:
  Identity(std::shared_ptr<EVP_PKEY> key, const PublicKey& pub, const fleet::NodeId& id)
      : key_(std::move(key)), public_(pub), id_(id) {}

  // The seed lives only inside this key, which OpenSSL wipes when it frees it.
  std::shared_ptr<EVP_PKEY> key_;
  PublicKey public_;
  fleet::NodeId id_;
};

// The NodeId of a public key: SHA-256 of its 32 raw bytes.
fleet::NodeId node_id_of(const PublicKey& key);

// Succeeds only when `public_key_text` is the hexadecimal form (either case) of a valid
// Ed25519 public key whose SHA-256 is `claimed`. Errors: "public key is not hex",
// "public key is not 32 bytes", "public key is not on the curve", "public key does not
// match the fingerprint it claims".
base::Status verify_key_matches(const fleet::NodeId& claimed, std::string_view public_key_text);

}  // namespace identity
