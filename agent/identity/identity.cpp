/*
 * Makes, stores and reloads the node's signing key, and checks that a public key offered as text
 * belongs to a claimed id. Loading takes an exclusive lock, then either reads the stored seed or
 * generates and writes a new one; both ways end in from_seed, which derives the public key and
 * from it the id. The check on an offered key uses the same node_id_of, so both sides must go on
 * hashing the same raw bytes.
 */
#include "agent/identity/identity.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "agent/identity/hex.hpp"
#include "agent/identity/private_file.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/io/lock.hpp"
#include "core/secret.hpp"
#include "core/secretfile.hpp"

namespace identity {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kSeedSize = 32;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

base::Error open_to_others(const stdfs::path& path, unsigned mode) {
  return base::Error::format(
      "{} is open to other accounts (mode {:o}). Another user on this machine may have copied or replaced "
      "this node's key; if nobody did, restrict it with `chmod 600 {}`, otherwise delete it and pair this "
      "machine again.",
      path.string(), mode, path.string());
}

// Whether the 32 bytes decompress to a point of edwards25519: with y the low 255 bits,
// x² = (y² − 1) / (d·y² + 1) must have a square root modulo p = 2^255 − 19.
bool on_curve(const PublicKey& key) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  auto bn = [] { return Bn(BN_new(), &BN_free); };
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), t = bn(), one = bn();
  // Any failed allocation makes the answer no, so a key is accepted only after the whole
  // computation has run.
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !e || !t || !one) return false;
  PublicKey le = key;
  // The top bit of the last byte carries the sign of x, not part of y, and has no bearing on
  // whether a root exists.
  le[31] &= 0x7f;
  // The && chain stops at the first library call that fails, and each step uses results of earlier
  // ones, so the order matters. The inverse of v exists for every y: v would be zero only if d·y²
  // were −1, which cannot be, as −1 is a square modulo p and d is not.
  bool ok = BN_one(one.get()) && BN_lshift(p.get(), one.get(), 255) && BN_sub_word(p.get(), 19) &&
            // d = −121665 / 121666
            BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
            BN_set_word(t.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
            BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get()) &&
            BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
            BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) &&
            BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()) &&
            // Euler's criterion: x² is a square (or zero) when x²^((p−1)/2) is 0 or 1.
            BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
            BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return ok && (BN_is_zero(t.get()) || BN_is_one(t.get()));
}

// The caller must hold the lock on `path`, since finding no file and writing a new one are
// separate steps. Only a read that succeeds and reports no file leads to a new key; a failed read
// returns its error.
base::Result<Identity> load_locked(const stdfs::path& path) {
  auto read = private_file::read(path, kSeedSize);
  if (!read) return base::fail(std::move(read).error().context(fmt::format("reading key {}", path.string())));
  if (!read->has_value()) {
    Identity fresh = Identity::generate();
    secret::Bytes<kSeedSize> seed;
    // Goes in as the room available and comes back as the bytes written, hence the check on it
    // afterwards.
    std::size_t len = kSeedSize;
    if (EVP_PKEY_get_raw_private_key(fresh.signing_key(), seed.data.data(), &len) != 1 || len != kSeedSize) {
      return base::fail(base::Error("the key library could not give back the new key's seed"));
    }
    // The seed is stored before the identity is handed out: if the write fails, the caller gets
    // the error and not a key that would be gone at the next start.
    BASE_TRY(secretfile::write(path, std::string_view(reinterpret_cast<const char*>(seed.data.data()), len)));
    return fresh;
  }
  private_file::Contents& c = **read;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
  // The wrong-size error stands unless a branch below replaces it. Permissions are looked at
  // first, so a file open to others is reported as that whatever its size.
  base::Result<Identity> out = base::fail(base::Error::format("{} is not a 32-byte key", path.string()));
  // The mask picks read and write for group and others: 0644 leaves 0044 and is refused, 0600
  // leaves 0 and passes. Execute bits are not looked at.
  if ((c.mode & 0066) != 0) {
    out = base::fail(open_to_others(path, c.mode));
  } else if (bytes.size() == kSeedSize) {
    out = Identity::from_seed(bytes.first<kSeedSize>());
  }
  // `bytes` is a view into this buffer, so the wipe has to come after from_seed has read it; the
  // single exit makes it cover the refused files too.
  secret::wipe(c.bytes);
  return out;
}

}  // namespace

fleet::NodeId node_id_of(const PublicKey& key) {
  // SHA-256 writes 32 bytes here, so the id's byte array must be at least that large.
  fleet::NodeId::Bytes digest{};
  unsigned len = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return fleet::NodeId::from_bytes(digest);
}

std::string Identity::public_key_hex() const { return base::text::hex_lower(public_); }

base::Result<Identity> Identity::from_seed(std::span<const std::uint8_t, 32> seed) {
  // Copies of an Identity share this one key object, which is freed with the last of them.
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
                                &EVP_PKEY_free);
  PublicKey pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return base::fail(base::Error("the key library could not derive an Ed25519 key from the seed"));
  }
  return Identity(std::move(key), pub, node_id_of(pub));
}

Identity Identity::generate() {
  secret::Bytes<kSeedSize> seed;
  // The return type has no room for an error, so both failures here end the process.
  if (auto r = secret::fill_random(seed.span()); !r) {
    fatal(fmt::format("the OS must be able to supply 32 bytes of entropy: {}", r.error()));
  }
  auto made = from_seed(seed.data);
  if (!made) fatal(made.error().message());
  return std::move(made).value();
}

base::Result<Identity> Identity::load_or_create(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return base::fail(io::fs::os_error(ec).context(fmt::format("creating agent directory {}", dir.string())));
  stdfs::path path = dir / kKeyFile;
  // Two processes starting at once must not each make a key, the later rename winning
  // over a key the other is already using.
  return io::lock::with_exclusive(path, [&] { return load_locked(path); });
}


base::Status verify_key_matches(const fleet::NodeId& claimed, std::string_view public_key_text) {
  auto bytes = hex::decode(public_key_text);
  if (!bytes) return base::fail(std::move(bytes).error().context("public key is not hex"));
  // This must come before the copy below, which would run past the end of the 32-byte array on
  // longer input.
  if (bytes->size() != 32) return base::fail(base::Error("public key is not 32 bytes"));
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!on_curve(key)) {
    return base::fail(
        base::Error("the bytes are not the compressed form of an Ed25519 point").context("public key is not on the curve"));
  }
  // Not secret, but compared whole all the same: no early exit on the first differing byte.
  const auto& want = claimed.bytes();
  fleet::NodeId got = node_id_of(key);
  if (!secret::equal(std::string_view(reinterpret_cast<const char*>(want.data()), want.size()),
                     std::string_view(reinterpret_cast<const char*>(got.bytes().data()), got.bytes().size()))) {
    return base::fail(base::Error("public key does not match the fingerprint it claims"));
  }
  return {};
}

}  // namespace identity
