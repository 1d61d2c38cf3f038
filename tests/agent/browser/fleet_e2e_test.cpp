// The fleet and pairing messages over the browser channel end to end: a real `agent run`
// with a fake `docker` and `nvidia-smi` first on PATH, driven by a real WebSocket client.
// This build pairs with nothing yet, so every exchange fails and nothing waits to be
// confirmed; the node list, join codes and the running refresh are the agent's own.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../launch/fake_docker.hpp"
#include "agent/browser/guard.hpp"
#include "channel.hpp"
#include "protocol/json/reader.hpp"
#include "support/agent_process.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::AgentProcess;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The peer listener's line, printed once its port is bound.
constexpr const char* kLastLine = "peer channel on 0.0.0.0:";
const std::string kStranger(64, 'e');

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

json::Value parsed(const std::string& frame) {
  auto v = json::parse(frame.substr(2));  // past "< "
  EXPECT_TRUE(v.ok()) << frame;
  return v.ok() ? std::move(*v) : json::Value();
}

TEST(BrowserFleet, ListsThisNodeFirstAnswersPairingAndJoinMessagesAndStreamsItsVitals) {
  TempDir dir;
  testsupport::FakeDocker docker;
  docker.answer("info", "24.0.7\n");
  docker.answer("ps", "");
  const auto bin = dir / "bin";
  write_file(bin / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n", true);

  const std::uint16_t port = testsupport::free_port();
  AgentProcess agent({"agent", "run", "--port", std::to_string(port), "--peer-port",
                      std::to_string(testsupport::free_port()), "--no-discovery"},
                     testsupport::agent_env(dir.path(), docker.bin().string() + ":" + bin.string() + ":/bin"), dir.path());
  ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
  std::string token = read_file(dir / "config/browser.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();

  auto send = [](const std::string& body) { return "send:" + body; };
  // Nothing listens there: the real pairing client is refused at once, and no other agent
  // on this machine is reached.
  const std::string silent = "127.0.0.1:" + std::to_string(testsupport::free_port());
  const std::string got = browsertest::ws_client(
      "ws://127.0.0.1:" + std::to_string(port) + "/ws", std::string(guard::PAGE_ORIGIN),
      {"token:" + token, "recv", "hello", "recv",
       send(R"({"type":"list_nodes","id":1})"), "reply",
       send(R"({"type":"pair_peer","id":2,"node":")" + kStranger + R"(","code":"12345678"})"), "reply",
       send(R"({"type":"pair_peer","id":3,"node":")" + kStranger + R"(","code":"1234 567"})"), "reply",
       send(R"({"type":"pair_peer_at","id":4,"target":")" + silent + R"(","code":"12345678"})"), "reply",
       send(R"({"type":"confirm_pairing","id":5,"node":")" + kStranger + R"(","allow_control":true})"), "reply",
       send(R"({"type":"reject_pairing","id":6,"node":")" + kStranger + R"("})"), "reply",
       send(R"({"type":"mint_join_code","id":7,"allow_control":false})"), "reply",
       send(R"({"type":"revoke_join_code","id":8})"), "reply",
       send(R"({"type":"unpair_peer","id":9,"node":")" + kStranger + R"("})"), "reply",
       "event:vitals"});
  const auto frames = lines_of(got);
  ASSERT_EQ(frames.size(), 12u) << got;

  // Row 0 is this node, with every member filled in from its own facts.
  auto nodes = parsed(frames[2]);
  ASSERT_NE(nodes.find("nodes"), nullptr) << frames[2];
  const auto& rows = nodes.find("nodes")->as_array();
  ASSERT_EQ(rows.size(), 1u) << frames[2];
  const auto& own = rows[0];
  const std::string own_id = own.find("id")->as_string();
  EXPECT_EQ(own_id.size(), 64u);
  EXPECT_TRUE(own.find("is_local")->as_bool());
  EXPECT_EQ(own.find("pairing")->as_string(), "paired");
  EXPECT_FALSE(own.find("name")->as_string().empty());
  EXPECT_FALSE(own.find("agent_version")->as_string().empty());
  EXPECT_EQ(own.find("os")->as_string(), "Linux");
  EXPECT_EQ(own.find("accelerator")->as_string(), "NVIDIA GB10");
  EXPECT_TRUE(own.find("launchability")->find("can_launch")->as_bool());
  EXPECT_EQ(own.find("launchability")->find("reason")->as_string(), "");
  ASSERT_FALSE(own.find("vitals")->is_null());
  EXPECT_TRUE(own.find("vitals")->find("docker_ok")->as_bool());
  EXPECT_TRUE(own.find("running")->is_null());  // the fake lists no managed container
  EXPECT_TRUE(own.find("addresses")->kind() == json::Kind::Array);

  EXPECT_EQ(frames[3], R"(< {"type":"pair_result","id":2,"node":")" + kStranger +
                           R"(","exchanged":false,"verification":null,"detail":"that node is not visible on this network"})");
  EXPECT_EQ(frames[4], R"(< {"type":"pair_result","id":3,"node":")" + kStranger +
                           R"(","exchanged":false,"verification":null,"detail":"a pairing code is 8 digits"})");
  EXPECT_EQ(frames[5],
            "< {\"type\":\"pair_at_result\",\"id\":4,\"node\":null,\"name\":\"\",\"address\":\"\",\"exchanged\":false,"
            "\"verification\":null,\"detail\":\"could not pair at the address typed \u2014 connecting to " +
                silent + ": Connection refused (os error 111): no address answered\"}");
  EXPECT_EQ(frames[6], R"(< {"type":"pair_decision","id":5,"node":")" + kStranger +
                           "\",\"trusted\":false,\"detail\":\"there is no exchange waiting on this connection. Pair "
                           "again \u2014 the words are only meaningful for the exchange that produced them.\"}");
  EXPECT_EQ(frames[7], R"(< {"type":"pair_decision","id":6,"node":")" + kStranger +
                           R"(","trusted":false,"detail":"there was no exchange waiting; nothing was trusted."})");

  // A join code: 8 digits for 600 s, offered only on addresses a far machine could dial.
  auto invitation = parsed(frames[8]);
  ASSERT_NE(invitation.find("code"), nullptr) << frames[8];
  const std::string code = invitation.find("code")->as_string();
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(invitation.find("expires_in_s")->as_unsigned(), 600u);
  for (const auto& a : invitation.find("addresses")->as_array()) {
    EXPECT_FALSE(a.as_string().starts_with("127.")) << frames[8];
    EXPECT_NE(a.as_string(), "::1") << frames[8];
  }
  // The peer listener has bound its port by now, so the code is minted without a warning.
  EXPECT_EQ(agent.err().find("warning: minting a join code"), std::string::npos) << agent.err();
  EXPECT_EQ(frames[9], R"(< {"type":"join_invitation","id":8,"code":null,"addresses":[],"expires_in_s":0})");
  EXPECT_EQ(frames[10], R"(< {"type":"pair_decision","id":9,"node":")" + kStranger +
                            R"(","trusted":false,"detail":"that node was not paired"})");

  // The running refresh samples this node's vitals while the page listens.
  auto vitals = parsed(frames[11]);
  ASSERT_NE(vitals.find("event"), nullptr) << frames[11];
  EXPECT_EQ(vitals.find("event")->find("node")->as_string(), own_id);
  EXPECT_TRUE(vitals.find("event")->find("vitals")->find("docker_ok")->as_bool());

  ASSERT_TRUE(agent.wait_for_handler(SIGINT));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
}

}  // namespace
