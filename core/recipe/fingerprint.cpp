/*
 * Computes a recipe's SHA-256 fingerprint by feeding a domain tag and then a fixed sequence of
 * length-prefixed fields into one digest context. The order of the fields, their names and the
 * text forms of their values are all part of the result, so a change to any of them changes the
 * fingerprint of existing recipes.
 */
#include "core/recipe/fingerprint.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/recipe.hpp"

namespace recipe::fingerprint {

namespace {

// The bytes are shifted out by hand so that hosts of either byte order feed the same input: 258
// gives 0, 0, 1, 2.
void write_length(EVP_MD_CTX* sha, std::size_t n) {
  std::uint32_t v = n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                    : static_cast<std::uint32_t>(n);
  const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  EVP_DigestUpdate(sha, be, sizeof be);
}

// The type tag keeps equal-looking values apart: the integer 1 becomes "i:1" and the string "1"
// becomes "s:1".
std::string prefixed(const scalar::ScalarValue& v) {
  switch (v.kind()) {
    case scalar::ScalarValue::Kind::Bool: return std::string("b:") + (*v.as_bool() ? "true" : "false");
    case scalar::ScalarValue::Kind::Int: return "i:" + std::to_string(*v.as_int());
    case scalar::ScalarValue::Kind::Float: return "f:" + v.render();
    case scalar::ScalarValue::Kind::Str: return "s:" + *v.as_str();
  }
  return {};
}

}  // namespace

// Length prefixes fix where each part ends; without them ("ab", "c") and ("a", "bc") would feed
// identical bytes.
void write_field(EVP_MD_CTX* sha, std::string_view name, std::string_view value) {
  write_length(sha, name.size());
  EVP_DigestUpdate(sha, name.data(), name.size());
  write_length(sha, value.size());
  EVP_DigestUpdate(sha, value.data(), value.size());
}

}  // namespace recipe::fingerprint

namespace recipe {

// The name, source, description, executable keys and unknown keys are left out, so recipes
// differing only in those share a fingerprint.
std::string Recipe::content_hash() const {
  using fingerprint::write_field;
  // The deleter frees the context on every way out, including the throw below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Without a digest context or SHA-256 the program cannot work at all.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available from the crypto library");
  }
  EVP_MD_CTX* sha = ctx.get();
  EVP_DigestUpdate(sha, fingerprint::kDomainTag.data(), fingerprint::kDomainTag.size());
  write_field(sha, "recipe_version", recipe_version);
  write_field(sha, "model", model);
  // The leading zero byte sets an absent revision apart from one written as "none". The length is
  // passed explicitly because a view built from a C string would stop at that byte.
  static constexpr char kNone[] = {'\0', 'n', 'o', 'n', 'e'};
  write_field(sha, "model_revision", model_revision ? std::string_view(*model_revision) : std::string_view(kNone, 5));
  write_field(sha, "runtime", foreign_runtime ? "unsupported:" + *foreign_runtime : std::string("corvane"));
  write_field(sha, "container", container);
  // The resolved range is hashed, for example "2:unbounded" or "1:1", so different spellings of
  // the same range agree.
  write_field(sha, "topology",
              fmt::format("{}:{}", min_nodes, max_nodes ? std::to_string(*max_nodes) : std::string("unbounded")));
  // This field and the `env` one below mark where each section starts. Without them a default and
  // an environment entry with the same key and bytes could not be told apart.
  write_field(sha, "defaults", "");
  for (const auto& [key, value] : defaults) write_field(sha, key, fingerprint::prefixed(value));
  write_field(sha, "env", "");
  for (const auto& [key, value] : env) write_field(sha, key, value);

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha, digest.data(), &len);
  std::string hex;
  hex.reserve(2 * len);
  // Two digits with zero padding per byte: 10 is written "0a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace recipe
