// The peer certificate: made from the node key, and read back for the key it carries.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "agent/peer/tls.hpp"
#include "base/text.hpp"
#include "core/secret.hpp"

namespace peer::tls {

namespace {

// The free function is a template argument, so the deleter holds no state. unique_ptr skips it for
// null, which lets a failed allocation be held and tested afterwards.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Encodes in two passes: the first, with no output buffer, only measures, and the second fills a
// buffer of exactly that size. A key that cannot be converted gives length -1 and so shares the
// error of a failed encoding.
base::Result<PrivateKeyDer> pkcs8_of(EVP_PKEY* key) {
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : -1;
  if (len <= 0) {
    return base::fail(base::Error(library_error("the key library refused the key"))
                          .context("encoding the identity key as PKCS#8"));
  }
  PrivateKeyDer out(Der(static_cast<std::size_t>(len)));
  // The encoder moves the pointer it is given past what it wrote, so it gets a copy of the
  // buffer's start.
  unsigned char* p = out.der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

// Builds the OpenSSL name list for the subject alternative name extension. Address entries must
// already hold raw network-order bytes, 4 or 16 of them as san_entries makes them, since they are
// copied in without parsing.
base::Result<NamesPtr> general_names(const std::vector<SanEntry>& entries) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  for (const auto& e : entries) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = nullptr;
    ASN1_IA5STRING* dns = nullptr;
    bool ok = gen != nullptr;
    if (ok && e.kind == SanEntry::Kind::Ip) {
      ok = (ip = ASN1_OCTET_STRING_new()) && ASN1_OCTET_STRING_set(ip, reinterpret_cast<const unsigned char*>(e.value.data()),
                                                                    static_cast<int>(e.value.size()));
      if (ok) GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    } else if (ok) {
      ok = (dns = ASN1_IA5STRING_new()) && ASN1_STRING_set(dns, e.value.data(), static_cast<int>(e.value.size()));
      if (ok) GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    }
    if (!ok || !sk_GENERAL_NAME_push(names.get(), gen)) {
      ASN1_OCTET_STRING_free(ip);
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(gen);
      return base::fail(base::Error(library_error("the certificate library could not hold the name")));
    }
  }
  return names;
}

// The byte run that peer_identity looks for in a certificate; the 32 bytes right after it are
// taken as the key.
constexpr std::array<std::uint8_t, 12> kEd25519Spki = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                       0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

}  // namespace

// The destructor body runs before the member is destroyed, so the key bytes are still there to be
// wiped.
PrivateKeyDer::~PrivateKeyDer() { secret::wipe(der); }

// Empties this thread's OpenSSL error queue and describes the newest entry, as the queue hands out
// the oldest first. Emptying it keeps leftovers from being reported for a later failure.
// `fallback` is used when the queue held nothing.
std::string library_error(const char* fallback) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

base::Result<std::vector<SanEntry>> san_entries(std::vector<std::string> names) {
  std::vector<SanEntry> out;
  out.reserve(names.size());
  for (auto& name : names) {
    std::array<unsigned char, 16> addr{};
    // inet_pton stops at the first NUL, so text after one would go unnoticed; the find keeps such
    // a name from counting as an address.
    if (inet_pton(AF_INET, name.c_str(), addr.data()) == 1 && name.find('\0') == std::string::npos) {
      out.push_back({SanEntry::Kind::Ip, std::string(reinterpret_cast<const char*>(addr.data()), 4)});
    } else if (inet_pton(AF_INET6, name.c_str(), addr.data()) == 1 && name.find('\0') == std::string::npos) {
      out.push_back({SanEntry::Kind::Ip, std::string(reinterpret_cast<const char*>(addr.data()), 16)});
    } else if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      out.push_back({SanEntry::Kind::Dns, std::move(name)});
    } else {
      return base::fail(base::Error::format("{:?} is not a DNS name: it holds characters outside 7-bit ASCII", name));
    }
  }
  return out;
}

// Makes a self-signed certificate whose common name and only alternative name are the node id as
// text. The result carries the certificate in DER along with the private key in PKCS#8, and both
// come from the same identity key.
base::Result<Certificate> certificate_for(const identity::Identity& id) {
  Certificate out;
  out.key = BASE_TRY(pkcs8_of(id.signing_key()));

  // The key goes back through its PKCS#8 form, as a certificate generator would take it.
  const unsigned char* p = out.key.der.data();
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(out.key.der.size())));
  if (!key) {
    return base::fail(base::Error(library_error("the PKCS#8 document did not load"))
                          .context("the certificate generator could not use the identity key"));
  }

  const std::string name = fmt::format("{}", id.node_id());
  auto entries = san_entries({name});
  if (!entries) return base::fail(std::move(entries).error().context("building certificate parameters"));
  auto names = general_names(*entries);
  if (!names) return base::fail(std::move(names).error().context("building certificate parameters"));

  X509Ptr cert(X509_new());
  std::array<unsigned char, 16> serial{};
  if (auto r = secret::fill_random(serial); !r) {
    return base::fail(std::move(r).error().context("building certificate parameters"));
  }
  // With the top bit clear the serial also fits in 16 bytes of DER: 0x9C becomes 0x1C, where 0x9C
  // would need a zero byte in front.
  serial[0] &= 0x7f;  // a positive INTEGER
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial_bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  // A failed X509_new leaves `subject` null, and the chain below then stops at `cert` before using
  // either.
  X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
  // The chain stops at the first call that fails. The validity dates are constants, so they do not
  // depend on this machine's clock, and the issuer is the subject itself. The extension call is
  // compared with 1 because it can return a negative value, which would pass as true.
  bool built = cert && serial_bn && X509_set_version(cert.get(), X509_VERSION_3) &&
               BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) &&
               ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") &&
               ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") &&
               X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(name.data()),
                                          static_cast<int>(name.size()), -1, 0) &&
               X509_set_issuer_name(cert.get(), subject) && X509_set_pubkey(cert.get(), key.get()) &&
               X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names->get(), 0, X509V3_ADD_DEFAULT) == 1;
  if (!built) {
    return base::fail(base::Error(library_error("the certificate library refused a field"))
                          .context("building certificate parameters"));
  }
  // Signing comes after every field is set, since the signature covers them. Ed25519 takes no
  // separate digest, hence the null, and success returns the signature's length rather than 1.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) {
    return base::fail(base::Error(library_error("the key library could not sign"))
                          .context("self-signing the peer certificate"));
  }
  // Measured first and then written, as in pkcs8_of.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) {
    return base::fail(base::Error(library_error("the certificate did not encode"))
                          .context("self-signing the peer certificate"));
  }
  out.cert.resize(static_cast<std::size_t>(len));
  unsigned char* w = out.cert.data();
  i2d_X509(cert.get(), &w);
  return out;
}

// Finds the key by searching the raw bytes, without parsing the certificate, and derives the node
// id from it. It checks neither signature nor dates. The marker has to occur exactly once,
// wherever in the certificate it stands.
base::Result<PeerIdentity> peer_identity(std::span<const std::uint8_t> der) {
  const auto none = [] { return base::fail(base::Error("certificate carries no Ed25519 public key")); };
  if (der.size() < kEd25519Spki.size()) return none();
  auto first = std::search(der.begin(), der.end(), kEd25519Spki.begin(), kEd25519Spki.end());
  if (first == der.end()) return none();
  // The second search starts one byte after the first match, not after its end, so even an
  // overlapping match would be found.
  if (std::search(first + 1, der.end(), kEd25519Spki.begin(), kEd25519Spki.end()) != der.end()) {
    return base::fail(base::Error(
        "certificate carries more than one Ed25519 public key, so which one authenticated it is ambiguous. "
        "Refusing rather than guessing."));
  }
  auto key_at = first + kEd25519Spki.size();
  // Compares the distance left rather than moving an iterator past the end. With a match at offset
  // 100 of 140 bytes, the key would start at 112 with only 28 bytes left, and is refused.
  if (der.end() - key_at < 32) return base::fail(base::Error("certificate is truncated inside its public key"));
  identity::PublicKey key{};
  std::copy_n(key_at, key.size(), key.begin());
  PeerIdentity out{identity::node_id_of(key), key};
  // The id was derived from this same key just above, so what the check adds is a judgement of the
  // key itself: 32 arbitrary bytes need not be a valid point.
  if (auto r = identity::verify_key_matches(out.id, base::text::hex_lower(out.key)); !r) {
    return base::fail(std::move(r).error().context("public key is not a valid Ed25519 point"));
  }
  return out;
}

}  // namespace peer::tls
