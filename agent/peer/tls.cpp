// The pinned verifier and the TLS configurations that install it.

#include "agent/peer/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

#include "core/io/fs.hpp"

namespace peer::tls {

namespace {

namespace asio = boost::asio;

// The verifier's refusal, kept with the connection it refused (a heap string the slot owns).
void free_refusal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }
int refusal_slot() {
  static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, free_refusal);
  return slot;
}

// The verifier, kept alive by the context or by the one connection it was given to: a
// connection holds a reference to its context, so the verifier outlives every handshake
// that may call it.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Verifier*>(ptr); }
int verifier_slot() {
  static const int slot =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_verifier);
  return slot;
}
int connection_verifier_slot() {
  static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, free_verifier);
  return slot;
}

// The machine the verifier accepted, kept with the connection.
void free_peer(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PeerIdentity*>(ptr); }
int peer_slot() {
  static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, free_peer);
  return slot;
}

// Set once this connection's handshake completed. On the dialling side that is after the far
// end's certificate, its signature with that certificate's key and its Finished were checked:
// only then has the far end proved the key the verifier accepted.
int finished_slot() {
  static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}
char finished_mark;

void note_finished(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) SSL_set_ex_data(const_cast<SSL*>(ssl), finished_slot(), &finished_mark);
}

bool finished(SSL* ssl) { return ssl && SSL_get_ex_data(ssl, finished_slot()) != nullptr; }

template <class T>
void keep(SSL* ssl, int slot, T* value) {
  delete static_cast<T*>(SSL_get_ex_data(ssl, slot));
  SSL_set_ex_data(ssl, slot, value);
}

// Replaces the whole chain check: only the end-entity certificate counts, and the verifier
// alone judges it (the connection's own, else the context's). The handshake signature is
// still checked by the library against that certificate's key.
int verify_chain(X509_STORE_CTX* store, void* arg) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const PinnedPeerVerifier* verifier = static_cast<const PinnedPeerVerifier*>(arg);
  if (ssl) {
    if (const auto* own = static_cast<const Verifier*>(SSL_get_ex_data(ssl, connection_verifier_slot())))
      verifier = own->get();
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  base::Result<PeerIdentity> verdict =
      base::fail(base::Error("peer certificate: certificate carries no Ed25519 public key"));
  if (!verifier) verdict = base::fail(base::Error("no verifier was named for this connection"));
  if (verifier && leaf) {
    unsigned char* der = nullptr;
    int len = i2d_X509(leaf, &der);
    if (len > 0) verdict = verifier->judge(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
  }
  if (verdict) {
    if (ssl) keep(ssl, peer_slot(), new PeerIdentity(*verdict));
    return 1;
  }
  if (ssl) keep(ssl, refusal_slot(), new std::string(verdict.error().message()));
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// A context presenting `cert`, with `verifier` as its own (none: each connection names one).
base::Result<Context> context_of(bool server, const Certificate& cert, Verifier verifier) {
  const char* what = server ? "configuring the peer listener" : "configuring the peer dialler";
  ERR_clear_error();
  auto ctx = std::make_shared<asio::ssl::context>(server ? asio::ssl::context::tls_server
                                                         : asio::ssl::context::tls_client);
  SSL_CTX* h = ctx->native_handle();
  const unsigned char* kp = cert.key.der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(cert.key.der.size())), &EVP_PKEY_free);
  bool ok = key && SSL_CTX_set_min_proto_version(h, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set1_sigalgs_list(h, "ed25519") == 1 && SSL_CTX_set1_client_sigalgs_list(h, "ed25519") == 1 &&
            SSL_CTX_set_num_tickets(h, 0) == 1 &&
            SSL_CTX_use_certificate_ASN1(h, static_cast<int>(cert.cert.size()), cert.cert.data()) == 1 &&
            SSL_CTX_use_PrivateKey(h, key.get()) == 1 && SSL_CTX_check_private_key(h) == 1;
  if (!ok) return base::fail(base::Error(library_error("the TLS library gave no reason")).context(what));
  // Connections are never resumed: every handshake goes through the verifier.
  SSL_CTX_set_options(h, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  const PinnedPeerVerifier* raw = verifier.get();
  if (verifier) SSL_CTX_set_ex_data(h, verifier_slot(), new Verifier(std::move(verifier)));
  SSL_CTX_set_cert_verify_callback(h, verify_chain, const_cast<PinnedPeerVerifier*>(raw));
  SSL_CTX_set_info_callback(h, note_finished);
  return ctx;
}

// The shared contexts of each identity this process has used; an identity lives as long as
// the process that loaded it, and so do these.
struct Shared {
  std::mutex mu;
  std::map<fleet::NodeId, std::shared_ptr<const Contexts>> of;
};
Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: connections may still end during exit
  return *s;
}

base::Result<Context> config(bool server, const identity::Identity& id, Verifier verifier) {
  auto made = BASE_TRY(contexts_for(id));
  return context_of(server, made->certificate, std::move(verifier));
}

}  // namespace

std::string Unpinned::diagnostic() const {
  switch (kind) {
    case Kind::Never: return "Never";
    case Kind::Always: return "Always";
    case Kind::While: return "While(..)";
  }
  return "Never";
}

std::shared_ptr<const PinnedPeerVerifier> PinnedPeerVerifier::pinned(identity::PinStore pins,
                                                                     std::optional<fleet::NodeId> expect) {
  return std::shared_ptr<const PinnedPeerVerifier>(
      new PinnedPeerVerifier(std::move(pins), std::move(expect), Unpinned{Unpinned::Kind::Never, nullptr}));
}

std::shared_ptr<const PinnedPeerVerifier> PinnedPeerVerifier::pairing(identity::PinStore pins) {
  return std::shared_ptr<const PinnedPeerVerifier>(
      new PinnedPeerVerifier(std::move(pins), std::nullopt, Unpinned{Unpinned::Kind::Always, nullptr}));
}

std::shared_ptr<const PinnedPeerVerifier> PinnedPeerVerifier::while_joining(
    identity::PinStore pins, std::shared_ptr<const std::function<bool()>> open) {
  return std::shared_ptr<const PinnedPeerVerifier>(
      new PinnedPeerVerifier(std::move(pins), std::nullopt, Unpinned{Unpinned::Kind::While, std::move(open)}));
}

base::Status PinnedPeerVerifier::decide(std::span<const std::uint8_t> der) const {
  auto judged = judge(der);
  if (!judged) return base::fail(std::move(judged).error());
  return {};
}

base::Result<PeerIdentity> PinnedPeerVerifier::judge(std::span<const std::uint8_t> der) const {
  auto peer = peer_identity(der);
  if (!peer) return base::fail(base::Error::format("peer certificate: {}", peer.error().message()));
  if (expect && peer->id != *expect) {
    return base::fail(base::Error::format("connected to {}, expected {}", peer->id, *expect));
  }
  if (allow_unpinned.kind == Unpinned::Kind::Always) return peer;
  if (allow_unpinned.kind == Unpinned::Kind::While && allow_unpinned.open && (*allow_unpinned.open)()) return peer;
  // The pins as the read just before this connection found them, so that the handshake never
  // waits on the disk; without one they are read here.
  auto loaded = pins.snapshot();
  if (!loaded) loaded = pins.current();
  if (!*loaded) return base::fail(base::Error::format("reading the pin store: {}", loaded->error().message()));
  if ((**loaded)->contains(peer->id)) return peer;
  return base::fail(base::Error::format("peer {} is not paired", peer->id));
}

std::string PinnedPeerVerifier::diagnostic() const {
  // `supported` is the one handshake signature the contexts allow.
  return fmt::format(R"(PinnedPeerVerifier {{ pins: {}, expect: {}, allow_unpinned: {}, supported: ["ed25519"] }})",
                     identity::debug(pins), expect ? "Some(" + fleet::debug(*expect) + ")" : std::string("None"),
                     allow_unpinned.diagnostic());
}

base::Result<Context> client_config(const identity::Identity& id, Verifier verifier) {
  return config(false, id, std::move(verifier));
}

base::Result<Context> server_config(const identity::Identity& id, Verifier verifier) {
  return config(true, id, std::move(verifier));
}

base::Result<std::shared_ptr<const Contexts>> contexts_for(const identity::Identity& id) {
  Shared& s = shared();
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.of.find(id.node_id()); it != s.of.end()) return it->second;
  }
  // Built outside the lock; when two callers race, the first stored is the one kept.
  auto made = std::make_shared<Contexts>();
  made->certificate = BASE_TRY(certificate_for(id));
  made->client = BASE_TRY(context_of(false, made->certificate, nullptr));
  made->server = BASE_TRY(context_of(true, made->certificate, nullptr));
  std::lock_guard lock(s.mu);
  auto [at, fresh] = s.of.emplace(id.node_id(), std::move(made));
  return at->second;
}

void use_verifier(SSL* ssl, Verifier verifier) {
  if (ssl) keep(ssl, connection_verifier_slot(), new Verifier(std::move(verifier)));
}

std::optional<PeerIdentity> accepted_peer(SSL* ssl) {
  if (!ssl) return std::nullopt;
  if (const auto* peer = static_cast<const PeerIdentity*>(SSL_get_ex_data(ssl, peer_slot()))) return *peer;
  return std::nullopt;
}

std::optional<std::string> refusal_of(SSL* ssl) {
  if (!ssl) return std::nullopt;
  if (const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusal_slot()))) return *text;
  return std::nullopt;
}

base::Error describe(const boost::system::error_code& ec, SSL* ssl) {
  if (auto refused = refusal_of(ssl)) return base::Error(std::move(*refused)).with_payload(std::error_code(ec));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return base::Error("early eof").with_payload(std::error_code(ec));
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return base::Error("early eof").with_payload(std::error_code(ec));
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
      auto alert = base::Error::format("the other machine ended the TLS session with the alert \"{}\"",
                                       SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET));
      // Anyone can answer a greeting with an alert: before the handshake completed nothing
      // said who sent it, so it carries no code that `refused_this_machine` would read.
      if (!finished(ssl)) return alert;
      return std::move(alert).with_payload(std::error_code(ec));
    }
    return base::Error(ec.message());
  }
  return io::fs::os_error(std::error_code(ec));
}

bool refused_this_machine(const base::Error& e) {
  const auto* code = e.find<std::error_code>();
  // The payload is the library's code as a standard one: its category is known by name.
  if (!code || std::string_view(code->category().name()) != "asio.ssl") return false;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(code->value()));
  if (reason < SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return false;
  switch (reason - SSL_AD_REASON_OFFSET) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

}  // namespace peer::tls
