// The peer listener's TLS and introduction as clients written apart from the agent see
// them: `openssl s_client`, and a Python stdlib `ssl` probe pinned by editing peers.json.

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/peer/frame.hpp"
#include "core/io/process.hpp"
#include "peer_support.hpp"
#include "support/paths.hpp"

namespace {

using peer::wire::PeerFrame;
using peertest::Node;
using peertest::TestListener;

// Runs the peer listener against command-line clients through this shell helper, so each check
// compares printed text. OpensslClient makes a key and certificate, the test pins their id or
// leaves it unknown, and s_client or the Python probe then connects. What the client printed is
// matched first, and then the listener's own account of how that connection ended. Those outcomes
// pile up in connection order, so the number and order of connections in a test fix the indices it
// reads.
std::string sh(const std::string& script) {
  io::process::StdProcessRunner runner;
  auto r = runner.run({"sh", "-c", script});
  // This text has no exit marker, so a check for "[exit 0]" treats a shell that could not start
  // like a failed command.
  if (!r) return "cannot run sh: " + r.error().alternate();
  // Stderr comes after all of stdout, whichever was written first; scripts that need the two
  // interleaved redirect with 2>&1 themselves.
  return r->stdout + r->stderr + fmt::format("[exit {}]", r->code);
}

// A key and a self-signed certificate made by openssl alone; the NodeId its key hashes to.
struct OpensslClient {
  // Declared first because the initializers of key and cert read it, and members are built in
  // declaration order.
  testsupport::TempDir dir;
  std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  std::string id_hex, public_hex;
  OpensslClient() {
    // The last 32 bytes of an ed25519 public key in DER are the raw key. The script prints them as
    // hex, then their SHA-256. tr strips od's newline as well as its spaces, so the echo puts back
    // the one that separates the two lines.
    std::string made = sh(fmt::format(
        "openssl genpkey -algorithm ed25519 -out {0} && "
        "openssl req -x509 -new -key {0} -subj /CN=probe -days 2 -out {1} 2>&1 && "
        "openssl pkey -in {0} -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n' && echo && "
        "openssl pkey -in {0} -pubout -outform DER | tail -c 32 | sha256sum | cut -c1-64",
        key, cert));
    std::istringstream lines(made);
    std::getline(lines, public_hex);
    std::getline(lines, id_hex);
    // A SHA-256 is 32 bytes, hence 64 digits. The steps are chained with &&, so a failure in an
    // earlier one leaves this line empty or short, and the message shows what was printed instead.
    EXPECT_EQ(id_hex.size(), 64u) << made;
  }
};

std::string s_client(std::uint16_t port, const std::string& options) {
  // s_client quits when its input ends, so the sleep holds the input open for a second while the
  // handshake and any alert after it arrive. The timeout ends a client that hangs.
  return sh(fmt::format("sleep 1 | timeout 20 openssl s_client -connect 127.0.0.1:{} -servername x {} 2>&1", port,
                        options));
}

TEST(OpensslInterop, SClientSeesTheNodeCertificateOverTls13AndTls12OrNoCertificateIsRefused) {
  if (sh("command -v openssl").find("[exit 0]") == std::string::npos) GTEST_SKIP() << "openssl is not installed";
  runtime::Runtime rt(2);
  Node node;
  OpensslClient client;
  // The listener checks callers against its pins, so without this the first connection would be
  // refused before the certificate checks mean anything.
  peertest::pin(node, fleet::NodeId::parse(client.id_hex).value(), client.public_hex, "probe");
  TestListener listener(rt, node);

  auto dir = client.dir.path();
  std::string out = s_client(listener.port(), fmt::format("-tls1_3 -cert {} -key {} -showcerts", client.cert,
                                                          client.key));
  // The whole transcript is saved as it is: openssl x509 skips the text ahead of the first PEM
  // block and reads that certificate.
  testsupport::write_file(dir / "session.txt", out);
  EXPECT_NE(out.find("New, TLSv1.3, Cipher is"), std::string::npos) << out;
  EXPECT_NE(out.find("Peer signature type: ed25519"), std::string::npos) << out;
  std::string fields = sh(fmt::format(
      "openssl x509 -in {0} -noout -subject -issuer -startdate -enddate -ext subjectAltName && "
      "openssl x509 -in {0} -noout -pubkey | openssl pkey -pubin -outform DER | tail -c 32 | sha256sum | cut -c1-64",
      (dir / "session.txt").string()));
  // The node's id must appear four times: as subject, as issuer, as DNS name, and as the hash of
  // the certificate's own public key, which ties the name to the key.
  EXPECT_EQ(fields, fmt::format("subject=CN = {0}\nissuer=CN = {0}\nnotBefore=Jan  1 00:00:00 1975 GMT\n"
                                "notAfter=Jan  1 00:00:00 4096 GMT\nX509v3 Subject Alternative Name: \n"
                                "    DNS:{0}\n{0}\n[exit 0]",
                                node.hex()));
  // The caller closed without a hello: that is how the listener saw it end.
  EXPECT_EQ(listener.outcomes(1).at(0), "reading a peer frame length: early eof");

  out = s_client(listener.port(), fmt::format("-tls1_2 -cert {} -key {}", client.cert, client.key));
  EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
  // s_client prints a server certificate whenever it receives one, so its absence shows the
  // refusal came before the node identified itself.
  EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos) << out;

  // In TLS 1.3 the client finishes its side before the server judges the client's certificate, so
  // the alert arrives after the client already counts itself connected.
  out = s_client(listener.port(), "-tls1_3");
  EXPECT_NE(out.find("alert certificate required"), std::string::npos) << out;

  auto seen = listener.outcomes(3);
  ASSERT_EQ(seen.size(), 3u);
  // rfind with position 0 tests for a prefix; what follows it is left unchecked. Index 0 is the
  // early eof already checked above.
  EXPECT_EQ(seen[1].rfind("TLS handshake: unsupported protocol", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2].rfind("TLS handshake: peer did not return a certificate", 0), 0u) << seen[2];
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Taken as unsigned so that bytes from 0x80 up stay in 128 to 255 and give exactly two digits.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string encoded(const PeerFrame& f) { return peer::wire::encode_frame(f).value(); }

TEST(PythonProbe, APinnedProbeGetsTheIntroductionAndBadOpeningsGetNoByte) {
  if (sh("/usr/bin/python3 -c 'import ssl'").find("[exit 0]") == std::string::npos) {
    GTEST_SKIP() << "/usr/bin/python3 with ssl is not installed";
  }
  runtime::Runtime rt(2);
  Node node;
  OpensslClient client;
  fleet::node::NodeVitals vitals;
  vitals.docker_ok = true;
  vitals.agent_uptime_s = 7;
  TestListener::Options options;
  options.vitals = vitals;
  TestListener listener(rt, node, options);

  const auto sent = client.dir / "send.bin";
  // Each call overwrites the same send.bin, so probes must run one after another. The last
  // argument is how many frames the script is to read.
  auto probe = [&](const std::string& send, int frames) {
    testsupport::write_file(sent, send);
    return sh(fmt::format("timeout 30 /usr/bin/python3 {}/peer/tls_probe.py 127.0.0.1 {} {} {} {} {}",
                          CORVANECTL_TEST_DATA, listener.port(), client.cert, client.key, sent.string(), frames));
  };
  // The fields follow the order of the JSON reply below: version, name, can_launch, accelerator,
  // os, addresses, version_max, vouched.
  const PeerFrame hello{PeerFrame::Hello{1, "probe", false, "", "Linux", {}, 3, std::nullopt}};

  // Not pinned yet: refused in the handshake, and told so by an alert.
  std::string out = probe(encoded(hello), 2);
  EXPECT_EQ(out.rfind("alert ", 0), 0u) << out;
  EXPECT_EQ(listener.outcomes(1).at(0), fmt::format("TLS handshake: peer {} is not paired", client.id_hex));

  // Pinned by writing peers.json by hand; the next handshake reads it.
  testsupport::write_file(node.pins.path, fmt::format(R"([{{"id": "{}", "public_key": "{}", "name": "probe", "paired_at": 1}}])",
                                                      client.id_hex, client.public_hex));
  // Compared byte for byte through its hex form, so a change in field order or spacing of the
  // listener's hello fails here too.
  const std::string reply =
      R"({"type":"hello","version":1,"name":"listener","can_launch":true,"accelerator":"GB10","os":"Linux",)"
      R"("addresses":[],"version_max":3,"vouched":null})";
  // The probe prints frame bodies only, so the four-byte length in front is dropped.
  const std::string vitals_body = encoded(PeerFrame{PeerFrame::Vitals{vitals}}).substr(4);
  out = probe(encoded(hello), 2);
  EXPECT_EQ(out, fmt::format("frame {}\nframe {}\nread 2 frames\n[exit 0]", hex(reply), hex(vitals_body)));

  // A hello padded with white space to exactly the limit is still a hello.
  std::string body;
  hello.serialize(body);
  // 1048576 is 0x100000, which gives the big-endian prefix 00 10 00 00 sent below. JSON allows
  // white space after the value, so the padded body still parses.
  body.resize(1048576, ' ');
  // The explicit count of 4 is needed: the literal starts with a zero byte, and without the count
  // the string would be empty.
  out = probe(std::string("\x00\x10\x00\x00", 4) + body, 2);
  EXPECT_EQ(out.rfind(fmt::format("frame {}\n", hex(reply)), 0), 0u) << out.substr(0, 200);

  // The oversized case announces 0x100001 bytes but sends only 64, so the refusal has to come from
  // the length alone, without waiting for the body.
  struct Bad {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"vitals first", encoded(PeerFrame{PeerFrame::Vitals{vitals}})},
      {"version 2", encoded(PeerFrame{PeerFrame::Hello{2, "probe", false, "", "", {}, 3, std::nullopt}})},
      {"one byte over the limit", std::string("\x00\x10\x00\x01", 4) + body.substr(0, 64)},
      {"not json", std::string("\x00\x00\x00\x05hello", 9)},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(probe(b.bytes, 2), "closed after 0 bytes\n[exit 0]") << b.what;
  }
  // The two introduced probes' outcomes come before the refusals.
  auto seen = listener.outcomes(3 + std::size(bad));
  // Seven outcomes: index 0 is the unpinned probe, 1 and 2 the introduced ones, and 3 to 6 the bad
  // openings in array order.
  ASSERT_EQ(seen.size(), 3 + std::size(bad));
  EXPECT_EQ(seen[3].rfind("a peer must introduce itself first, got Vitals {", 0), 0u) << seen[3];
  EXPECT_EQ(seen[4], "this node speaks peer protocol 1, the caller speaks 2");
  EXPECT_EQ(seen[5], "peer announced a 1048577-byte frame; the limit is 1048576");
  EXPECT_EQ(seen[6].rfind("decoding a peer frame: ", 0), 0u) << seen[6];
}

}  // namespace
