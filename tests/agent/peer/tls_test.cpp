// The peer certificate, reading a machine's identity out of certificate bytes, the pinned
// verifier's decision under each policy, and the subject-alternative-name rule.

#include "agent/peer/tls.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "agent/fleet/reach.hpp"
#include "base/text.hpp"
#include "peer_support.hpp"
#include "support/paths.hpp"

namespace {

using peer::tls::PinnedPeerVerifier;
using peer::tls::SanEntry;
using peertest::Node;

// Turns a decision into text, so one comparison checks both the verdict and the exact message.
std::string error_of(const base::Status& s) { return s ? "accepted" : s.error().message(); }

TEST(PeerCertificate, CarriesTheNodeIdAsSubjectAndOnlySanAndReadsBackToTheSameIdentity) {
  Node a;
  auto made = peer::tls::certificate_for(a.id);
  ASSERT_TRUE(made) << made.error().alternate();
  // `d2i_X509` advances the pointer it is given, hence a separate variable.
  const unsigned char* p = made->cert.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(made->cert.size())),
                                                 &X509_free);
  ASSERT_TRUE(x);
  char cn[128] = {};
  // The buffer has room for the 64 hex digits of a node id and the closing NUL.
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(cn, a.hex());
  // Subject and issuer are equal, as in a self-signed certificate; with a single name entry, the
  // common name checked above is the whole subject.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ED25519);
  EXPECT_EQ(X509_get_ext_count(x.get()), 1);  // the SAN alone

  // The decoded list is a new allocation that the caller frees. The result is null when the
  // extension is absent or occurs more than once.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* only = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(only->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(only->d.dNSName)),
                        ASN1_STRING_length(only->d.dNSName)),
            a.hex());
  GENERAL_NAMES_free(names);

  // X.509 writes years before 2050 with two digits and later ones with four. Converting both to
  // the generalized form lets 1975 and 4096 be compared as the same kind of text.
  auto time_text = [](const ASN1_TIME* t) {
    ASN1_GENERALIZEDTIME* g = ASN1_TIME_to_generalizedtime(t, nullptr);
    std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g)), ASN1_STRING_length(g));
    ASN1_GENERALIZEDTIME_free(g);
    return s;
  };
  EXPECT_EQ(time_text(X509_get0_notBefore(x.get())), "19750101000000Z");
  EXPECT_EQ(time_text(X509_get0_notAfter(x.get())), "40960101000000Z");

  // The round trip: the id and key read from the bytes must be those the certificate was made
  // from.
  auto read = peer::tls::peer_identity(made->cert);
  ASSERT_TRUE(read) << read.error().alternate();
  EXPECT_EQ(read->id, a.id.node_id());
  EXPECT_EQ(read->key, a.id.public_key());
  // The key handed to TLS is the node key itself.
  EXPECT_GT(made->key.der.size(), 32u);
}

TEST(PeerIdentity, RefusesCertificatesWithoutExactlyOneWholeValidKey) {
  const std::vector<std::uint8_t> header = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  Node a;
  // Puts one stray byte before the header, so the key has to be found at an offset other than 0.
  auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> der = {0xAA};
    der.insert(der.end(), header.begin(), header.end());
    der.insert(der.end(), tail.begin(), tail.end());
    return der;
  };
  std::vector<std::uint8_t> key(a.id.public_key().begin(), a.id.public_key().end());
  // About half of all y values lie on no point of the curve; take the first such one.
  std::vector<std::uint8_t> off_curve(32, 0);
  // The id and the hex text are both derived from `k`, so they agree with it by construction and a
  // mismatch points at the key itself. Only the first byte varies; the rest stay zero.
  for (std::uint8_t y = 2; y < 100; ++y) {
    identity::PublicKey k{};
    k[0] = y;
    if (!identity::verify_key_matches(identity::node_id_of(k), base::text::hex_lower(k))) {
      off_curve[0] = y;
      break;
    }
  }
  // Zero doubles as "none found", which is why the search must not start there.
  ASSERT_NE(off_curve[0], 0);
  // This makes 1 + 12 + 32 + 12 = 57 bytes: a whole key followed by a header with nothing after
  // it. The error expected below is the one for two keys, not for truncation, so a repeated header
  // counts even without its key.
  auto doubled = with(key);
  doubled.insert(doubled.end(), header.begin(), header.end());  // a second one, cut short

  // The truncated case has 31 key bytes, one short of the 32 needed. The "no header" case repeats
  // the header's first byte 100 times, so a match can begin anywhere but never complete.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> der;
    std::string error;
  } cases[] = {
      {"shorter than the header", {0x30, 0x2A, 0x30}, "certificate carries no Ed25519 public key"},
      {"no header", std::vector<std::uint8_t>(100, 0x30), "certificate carries no Ed25519 public key"},
      {"two headers", doubled,
       "certificate carries more than one Ed25519 public key, so which one authenticated it is ambiguous. "
       "Refusing rather than guessing."},
      {"key cut short", with(std::vector<std::uint8_t>(31, 1)), "certificate is truncated inside its public key"},
      {"not a point", with(off_curve), "public key is not a valid Ed25519 point"},
  };
  for (const auto& c : cases) {
    auto r = peer::tls::peer_identity(c.der);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // Accepted with no certificate around it: the key is located by its header, not by parsing the
  // whole structure.
  auto bare = peer::tls::peer_identity(with(key));
  ASSERT_TRUE(bare) << bare.error().alternate();
  EXPECT_EQ(bare->id, a.id.node_id());
}

TEST(PinnedPeerVerifier, DecidesByPolicyExpectationAndPins) {
  Node self, pinned, stranger;
  peertest::pin(self, pinned);
  auto cert_of = [](const Node& n) { return peer::tls::certificate_for(n.id)->cert; };
  const auto pinned_cert = cert_of(pinned), stranger_cert = cert_of(stranger);

  auto never = PinnedPeerVerifier::pinned(self.pins, std::nullopt);
  EXPECT_EQ(error_of(never->decide(pinned_cert)), "accepted");
  EXPECT_EQ(error_of(never->decide(stranger_cert)), "peer " + stranger.hex() + " is not paired");
  EXPECT_EQ(error_of(never->decide(std::vector<std::uint8_t>(40, 0))),
            "peer certificate: certificate carries no Ed25519 public key");

  // Expecting another machine refuses even a pinned one.
  auto expecting = PinnedPeerVerifier::pinned(self.pins, stranger.id.node_id());
  // The store does hold this machine, so the message has to name the mismatch and not a missing
  // pin.
  EXPECT_EQ(error_of(expecting->decide(pinned_cert)),
            "connected to " + pinned.hex() + ", expected " + stranger.hex());

  // A broken peers.json refuses every machine under Never; Always and an open While never read it.
  Node broken;
  testsupport::write_file(broken.pins.path, "{ not json");
  auto broken_never = PinnedPeerVerifier::pinned(broken.pins, std::nullopt)->decide(pinned_cert);
  ASSERT_FALSE(broken_never);
  // `rfind` with position 0 tests for a prefix; the parser's own wording after the path is left
  // open.
  EXPECT_EQ(broken_never.error().message().rfind("reading the pin store: parsing " + broken.pins.path.string(), 0), 0u)
      << broken_never.error().message();
  EXPECT_EQ(error_of(PinnedPeerVerifier::pairing(broken.pins)->decide(stranger_cert)), "accepted");

  auto open = std::make_shared<std::atomic<bool>>(false);
  // The verifier holds a callback, not a flag's value, and asks it at each decision. That is why
  // the same `joining` object refuses the stranger at first and accepts it after `open` becomes
  // true.
  auto window = std::make_shared<const std::function<bool()>>([open] { return open->load(); });
  auto joining = PinnedPeerVerifier::while_joining(self.pins, window);
  EXPECT_EQ(error_of(joining->decide(stranger_cert)), "peer " + stranger.hex() + " is not paired");
  // A closed window still admits pinned machines; it only shuts out the others.
  EXPECT_EQ(error_of(joining->decide(pinned_cert)), "accepted");
  open->store(true);
  EXPECT_EQ(error_of(joining->decide(stranger_cert)), "accepted");
  EXPECT_EQ(error_of(PinnedPeerVerifier::while_joining(broken.pins, window)->decide(stranger_cert)), "accepted");

  EXPECT_EQ(never->allow_unpinned.diagnostic(), "Never");
  EXPECT_EQ(joining->allow_unpinned.diagnostic(), "While(..)");
  EXPECT_EQ(PinnedPeerVerifier::pairing(self.pins)->allow_unpinned.diagnostic(), "Always");
}

TEST(PinnedPeerVerifier, DiagnosticFormsShowTheStoreTheExpectedMachineAndThePolicy) {
  // Nothing is read from this path; its quotes and newline are there to show that the debug form
  // escapes them.
  identity::PinStore quoted{"/cfg/a \"b\"\n/peers.json"};
  EXPECT_EQ(identity::debug(quoted), R"(PinStore { path: "/cfg/a \"b\"\n/peers.json" })");
  EXPECT_EQ(PinnedPeerVerifier::pairing(quoted)->diagnostic(),
            R"(PinnedPeerVerifier { pins: PinStore { path: "/cfg/a \"b\"\n/peers.json" }, expect: None, )"
            R"(allow_unpinned: Always, supported: ["ed25519"] })");
  fleet::NodeId id = *fleet::NodeId::parse(std::string(64, '0'));
  std::string zeros = "NodeId([0";
  // One zero is already in the text, so 31 more give the 32 bytes that the 64 hex digits above
  // parse to.
  for (int i = 1; i < 32; ++i) zeros += ", 0";
  EXPECT_EQ(PinnedPeerVerifier::pinned(identity::PinStore{"p"}, id)->diagnostic(),
            R"(PinnedPeerVerifier { pins: PinStore { path: "p" }, expect: Some()" + zeros +
                R"(])), allow_unpinned: Never, supported: ["ed25519"] })");
  EXPECT_STREQ(peer::reach::debug(peer::reach::NeverReached{}), "NeverReached");
}

TEST(SanEntries, IpTextsBecomeAddressesOtherAsciiBecomesDnsAndNonAsciiFailsTheList) {
  // The 64-letter name is one over DNS's limit of 63 for a label, yet it is accepted, so label
  // length is not checked.
  auto r = peer::tls::san_entries({"10.0.0.2", "fe80::1", std::string(64, 'a'), "01.2.3.4"});
  ASSERT_TRUE(r) << r.error().alternate();
  ASSERT_EQ(r->size(), 4u);
  // The length is given because the address contains NUL bytes; without it the string would end
  // after the first byte.
  EXPECT_EQ((*r)[0], (SanEntry{SanEntry::Kind::Ip, std::string("\x0a\x00\x00\x02", 4)}));
  EXPECT_EQ((*r)[1].kind, SanEntry::Kind::Ip);
  EXPECT_EQ((*r)[1].value.size(), 16u);
  EXPECT_EQ((*r)[2], (SanEntry{SanEntry::Kind::Dns, std::string(64, 'a')}));
  EXPECT_EQ((*r)[3].kind, SanEntry::Kind::Dns);  // not a strict dotted quad
  // One non-ASCII name fails the whole call, although "host" alone would be fine.
  EXPECT_FALSE(peer::tls::san_entries({"host", "h\xc3\xa9te"}));
}

}  // namespace
