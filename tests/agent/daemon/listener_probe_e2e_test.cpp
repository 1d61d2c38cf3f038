// The peer listener of a real agent as clients written apart from it see it: the Python
// stdlib probe (tests/data/peer/tls_probe.py through /usr/bin/python3) opening wrongly in
// every way a stranger on the network can, and the agent's log saying nothing about any of it.

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../launch/fake_docker.hpp"
#include "agent_fleet.hpp"
#include "core/io/process.hpp"

namespace {

using fleettest::Agent;
using testsupport::TempDir;

std::string sh(const std::string& script) {
  io::process::StdProcessRunner runner;
  auto r = runner.run({"sh", "-c", script});
  if (!r) return "cannot run sh: " + r.error().alternate();
  return r->stdout + r->stderr + fmt::format("[exit {}]", r->code);
}

TEST(ListenerProbeE2E, BadOpeningsEndWithoutAWordAndUnpinnedCallersGetThroughOnlyWhileACodeIsOpen) {
  if (sh("/usr/bin/python3 -c 'import ssl' && command -v openssl").find("[exit 0]") == std::string::npos)
    GTEST_SKIP() << "/usr/bin/python3 with ssl, or openssl, is not installed";
  TempDir scratch;
  // A key and certificate of a machine this agent has never paired with.
  ASSERT_EQ(sh(fmt::format("openssl genpkey -algorithm ed25519 -out {0}/key.pem && openssl req -x509 -new -key "
                           "{0}/key.pem -subj /CN=stranger -days 2 -out {0}/cert.pem 2>&1",
                           scratch.path().string())),
            "[exit 0]");
  testsupport::FakeDocker docker;
  docker.answer("info", "24.0.7\n");
  docker.answer("ps", "");
  testsupport::write_file(scratch / "bin" / "nvidia-smi", "#!/bin/sh\nexit 9\n", true);
  const std::string path = docker.bin().string() + ":" + (scratch / "bin").string() + ":/bin";
  Agent agent{"listener"};
  ASSERT_TRUE(agent.start(path));
  const std::string started = agent.process->err();

  const std::string probe = fmt::format("timeout 60 /usr/bin/python3 {}/peer/tls_probe.py", CORVANECTL_TEST_DATA);
  const std::string port = std::to_string(agent.peer_port);
  auto send_file = [&](const std::string& name, const std::string& bytes) {
    testsupport::write_file(scratch / name, bytes);
    return (scratch / name).string();
  };
  auto plain = [&](const std::string& file) { return sh(fmt::format("{} --plain 127.0.0.1 {} {}", probe, port, file)); };
  // A peer's introduction as a pinned machine would open with it.
  const std::string body =
      R"({"type":"hello","version":1,"name":"stranger","can_launch":false,"accelerator":"","os":"Linux",)"
      R"("addresses":[],"version_max":3,"vouched":null})";
  std::string framed(4, '\0');
  for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
  const std::string hello = send_file("hello.bin", framed + body);
  const std::string not_json = send_file("not_json.bin", std::string("\x00\x00\x00\x05hello", 9));
  auto tls = [&](bool certificate, const std::string& send = "") {
    const std::string who = certificate ? fmt::format("{0}/cert.pem {0}/key.pem", scratch.path().string()) : "- -";
    return sh(fmt::format("{} 127.0.0.1 {} {} {} 1", probe, port, who, send.empty() ? hello : send));
  };

  // Says nothing at all: closed at the 10 s handshake deadline, while the others are served.
  std::string silent;
  std::thread waiting([&] { silent = plain(send_file("nothing.bin", "")); });

  // Not TLS at all: the handshake fails on the first bytes and the connection just ends.
  EXPECT_EQ(plain(send_file("http.bin", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")),
            "closed after 0 bytes in 0 s\n[exit 0]");
  EXPECT_EQ(plain(send_file("noise.bin", std::string(64, '\xff'))), "closed after 0 bytes in 0 s\n[exit 0]");
  // TLS without a certificate, and with one this agent has not pinned while no code is open:
  // refused in the handshake.
  EXPECT_EQ(tls(false), "alert TLSV13_ALERT_CERTIFICATE_REQUIRED\n[exit 0]");
  EXPECT_EQ(tls(true), "alert SSLV3_ALERT_BAD_CERTIFICATE\n[exit 0]");

  // With a join code open the stranger gets through the handshake to the join service: its
  // hello opens a pairing ceremony, answered with the responder's own hello; a first frame
  // that is not JSON ends the connection without a byte. Each try costs the code one of its
  // three attempts; then the handshake refuses again.
  const std::string minted =
      agent.page(fleettest::greeted(agent, {"send:{\"type\":\"mint_join_code\",\"id\":1}", "reply"}));
  ASSERT_NE(minted.find("\"type\":\"join_invitation\""), std::string::npos) << minted;
  const std::string answered = tls(true);
  EXPECT_EQ(answered.rfind("frame 7b2274797065223a2268656c6c6f22", 0), 0u) << answered;  // {"type":"hello"
  EXPECT_TRUE(answered.ends_with("\nread 1 frames\n[exit 0]")) << answered;
  for (int attempt = 2; attempt <= 3; ++attempt)
    EXPECT_EQ(tls(true, not_json), "closed after 0 bytes\n[exit 0]") << attempt;
  EXPECT_EQ(tls(true, not_json), "alert SSLV3_ALERT_BAD_CERTIFICATE\n[exit 0]");

  waiting.join();
  const std::string limit = "closed after 0 bytes in ";
  ASSERT_EQ(silent.rfind(limit, 0), 0u) << silent;
  const int seconds = std::stoi(silent.substr(limit.size()));
  EXPECT_GE(seconds, 9) << silent;  // not before the deadline
  EXPECT_LT(seconds, 30) << silent;

  // None of it is the operator's business: the log is as the start left it.
  EXPECT_EQ(agent.process->err(), started);
  agent.stop();
}

}  // namespace
