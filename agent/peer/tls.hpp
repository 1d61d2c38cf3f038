#pragma once
// The peer channel's TLS: each machine presents a certificate it signed itself with its node
// key, TLS 1.3 is the only version spoken, and trust comes from the pin store alone. One
// verifier, installed on both ends, decides per handshake whether the far machine may talk.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "agent/identity/identity.hpp"
#include "agent/identity/pins.hpp"
#include "base/result.hpp"
#include "protocol/fleet.hpp"

namespace peer::tls {

// The one server name every dial presents. No side compares it with anything: the pinned
// verifier decides.
inline constexpr const char* kServerName = "peer.corvanectl.invalid";

using Der = std::vector<std::uint8_t>;

// The private key's PKCS#8 DER; wiped when dropped, since it holds the node's seed.
struct PrivateKeyDer {
  Der der;
  PrivateKeyDer() = default;
  explicit PrivateKeyDer(Der d) : der(std::move(d)) {}
  PrivateKeyDer(PrivateKeyDer&&) = default;
  PrivateKeyDer& operator=(PrivateKeyDer&&) = default;
  ~PrivateKeyDer();
};

struct Certificate {
  Der cert;
  PrivateKeyDer key;
};

// The self-signed certificate of this node: subject and one DNS-name SAN are the NodeId
// text, valid 1975-01-01 to 4096-01-01, signed with the node key (Ed25519).
base::Result<Certificate> certificate_for(const identity::Identity& id);

// A subject-alternative-name entry: an IP address (its 4 or 16 bytes) or a DNS name.
struct SanEntry {
  enum class Kind { Ip, Dns };
  Kind kind = Kind::Dns;
  std::string value;
  friend bool operator==(const SanEntry&, const SanEntry&) = default;
};

// One entry per name, in order: a text that reads whole as an IPv4 or IPv6 address is an
// IP entry, any other must be 7-bit ASCII and becomes a DNS name. The first name that is
// neither fails the whole list.
base::Result<std::vector<SanEntry>> san_entries(std::vector<std::string> names);

// The machine a certificate proves: its one Ed25519 key, found by the SubjectPublicKeyInfo
// byte pattern, and the NodeId that key hashes to.
struct PeerIdentity {
  fleet::NodeId id;
  identity::PublicKey key;
};
base::Result<PeerIdentity> peer_identity(std::span<const std::uint8_t> der);

// What to do with a machine that is not pinned.
struct Unpinned {
  enum class Kind { Never, Always, While };
  Kind kind = Kind::Never;
  // Asked at each decision under `While`; callable from any thread.
  std::shared_ptr<const std::function<bool()>> open;
  // "Never", "Always", "While(..)".
  std::string diagnostic() const;
};

class PinnedPeerVerifier {
 public:
  // Pinned machines only; when `expect` is given, only that one.
  static std::shared_ptr<const PinnedPeerVerifier> pinned(identity::PinStore pins,
                                                          std::optional<fleet::NodeId> expect);
  // Any machine: a pairing decides trust itself.
  static std::shared_ptr<const PinnedPeerVerifier> pairing(identity::PinStore pins);
  // Any machine while `open` says yes, else pinned machines only.
  static std::shared_ptr<const PinnedPeerVerifier> while_joining(identity::PinStore pins,
                                                                 std::shared_ptr<const std::function<bool()>> open);

  // Accepts the far end's end-entity certificate, or refuses it with the text the handshake
  // fails with ("peer {} is not paired", "connected to {}, expected {}", …).
  base::Status decide(std::span<const std::uint8_t> der) const;
  // As `decide`, and on acceptance the machine the certificate proves.
  base::Result<PeerIdentity> judge(std::span<const std::uint8_t> der) const;

  // "PinnedPeerVerifier { pins: …, expect: …, allow_unpinned: …, supported: … }".
  std::string diagnostic() const;

  const identity::PinStore pins;
  const std::optional<fleet::NodeId> expect;
  const Unpinned allow_unpinned;

 private:
  PinnedPeerVerifier(identity::PinStore p, std::optional<fleet::NodeId> e, Unpinned u)
      : pins(std::move(p)), expect(std::move(e)), allow_unpinned(std::move(u)) {}
};

using Verifier = std::shared_ptr<const PinnedPeerVerifier>;
using Context = std::shared_ptr<boost::asio::ssl::context>;

// TLS 1.3 only, Ed25519 handshake signatures only, no session tickets; the node's certificate
// is presented to the far end and `verifier` replaces any certificate-authority check. The
// verifier lives as long as the context and every connection made from it.
base::Result<Context> client_config(const identity::Identity& id, Verifier verifier);
// As the client's, and every client must present a certificate.
base::Result<Context> server_config(const identity::Identity& id, Verifier verifier);

// This node's certificate and the client and server contexts that every connection of the
// peer channel shares. Building them signs a certificate and loads the library's algorithms,
// which costs as much as several handshakes, so it happens once per identity and process.
// These contexts carry no verifier: each connection names its own with `use_verifier`, and
// a connection that names none is refused.
struct Contexts {
  Certificate certificate;
  Context client;
  Context server;
};
base::Result<std::shared_ptr<const Contexts>> contexts_for(const identity::Identity& id);

// The verifier of this one connection, ahead of any its context holds. Call it before the
// handshake.
void use_verifier(SSL* ssl, Verifier verifier);

// The machine the verifier accepted during this connection's handshake: its key was checked
// then, so nobody needs to check it again.
std::optional<PeerIdentity> accepted_peer(SSL* ssl);

// The last reason in OpenSSL's error queue (which is emptied), or `fallback`.
std::string library_error(const char* fallback);

// The verifier's refusal on this connection, if it refused.
std::optional<std::string> refusal_of(SSL* ssl);

// A stream or handshake failure in the words callers look for: the verifier's refusal when
// it refused, "early eof" for a connection that ended without warning, the alert the far end
// sent, or the library's own text. Carries the error code for `peer::reach`.
base::Error describe(const boost::system::error_code& ec, SSL* ssl);

// Whether `e` is the far end's refusal of this machine's certificate: an alert about the
// certificate or about access, sent after the handshake completed. TLS 1.3 completes the
// client's handshake before the server has checked the client's certificate, so a machine
// that does not trust this one says so on the dialling side's first read, after it proved
// its own key and this side's certificate went out. An alert that came before then (a
// stranger answering the greeting) is a failure of that address like any other.
bool refused_this_machine(const base::Error& e);

}  // namespace peer::tls
