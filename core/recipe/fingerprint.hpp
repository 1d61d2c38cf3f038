#pragma once
// The recipe fingerprint (`Recipe::content_hash`): SHA-256 over the launch-relevant
// fields of a parsed recipe, so that every node holding the same recipe content computes
// the same text whatever the YAML's layout, key order and comments. Nodes compare it
// before hosting a rank of a multi-node launch.

#include <string_view>

#include <openssl/evp.h>

namespace recipe::fingerprint {

inline constexpr std::string_view kDomainTag = "corvanectl.recipe.v1";

// Feeds one (name, value) pair: each as a 32-bit big-endian length (saturated at
// 4294967295) followed by its bytes.
void write_field(EVP_MD_CTX* sha, std::string_view name, std::string_view value);

}  // namespace recipe::fingerprint
