// Control of other machines end to end: three real agents on loopback, each with its own
// config dir, browser port and peer port, pinned to each other by hand. A page on alpha drives
// gamma directly (refused until gamma grants alpha control, then served on the same
// connection) and beta through gamma, which vouches for it.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../browser/channel.hpp"
#include "../launch/fake_docker.hpp"
#include "agent/browser/guard.hpp"
#include "agent/identity/identity.hpp"
#include "protocol/fleet/pin.hpp"
#include "support/agent_process.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::AgentProcess;
using testsupport::TempDir;

struct Agent {
  std::string name;
  TempDir dir;
  std::uint16_t port = testsupport::free_port();
  std::uint16_t peer_port = testsupport::free_port();
  identity::Identity id = made_key();
  std::unique_ptr<AgentProcess> process;

  std::filesystem::path config() const { return dir / "config"; }
  std::string hex() const { return id.node_id().to_string(); }
  std::string short_id() const { return id.node_id().short_form(); }

  // The agent's key, written where it will find it, so the test knows its id beforehand.
  identity::Identity made_key() {
    std::array<std::uint8_t, 32> seed{};
    std::random_device rd;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rd());
    std::filesystem::create_directories(dir / "config");
    const auto path = dir / "config" / identity::kKeyFile;
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), seed.size());
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return identity::Identity::from_seed(seed).value();
  }
};

fleet::pin::Pin pin_of(const Agent& a, bool controller, std::optional<std::string> address) {
  return fleet::pin::Pin{a.id.node_id(), a.id.public_key_hex(), fleet::DisplayName(a.name), 1700000000,
                         std::move(address), controller, false};
}

void write_pins(const Agent& holder, std::vector<fleet::pin::Pin> pins) {
  const auto path = holder.config() / "peers.json";
  testsupport::write_file(path, fleet::pin::file_text(pins));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::string at(const Agent& a) { return "127.0.0.1:" + std::to_string(a.peer_port); }

TEST(ControlRelayE2E, APageDrivesAnotherMachineUnderItsGrantAndAThirdThroughTheOneThatVouchesForIt) {
  TempDir scratch;
  testsupport::FakeDocker docker;
  docker.answer("info", "24.0.7\n");
  docker.answer("ps", "");
  const auto bin = scratch / "bin";
  testsupport::write_file(bin / "nvidia-smi", "#!/bin/sh\nexit 9\n", true);
  const std::string path = docker.bin().string() + ":" + bin.string() + ":/bin";

  Agent alpha{"alpha"}, beta{"beta"}, gamma{"gamma"};
  // Alpha knows gamma only; gamma knows both and has granted beta nothing it needs; beta
  // lets gamma drive it.
  write_pins(alpha, {pin_of(gamma, false, at(gamma))});
  write_pins(gamma, {pin_of(alpha, false, std::nullopt), pin_of(beta, false, at(beta))});
  write_pins(beta, {pin_of(gamma, true, std::nullopt)});

  for (Agent* a : {&beta, &gamma, &alpha}) {
    a->process = std::make_unique<AgentProcess>(
        std::vector<std::string>{"agent", "run", "--port", std::to_string(a->port), "--peer-port",
                                 std::to_string(a->peer_port), "--no-discovery"},
        testsupport::agent_env(a->dir.path(), path), a->dir.path());
    ASSERT_TRUE(a->process->wait_for_err("peer channel on 0.0.0.0:" + std::to_string(a->peer_port) + "\n"))
        << a->name << ": " << a->process->err();
  }
  std::string token = testsupport::read_file(alpha.config() / "browser.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  const std::string url = "ws://127.0.0.1:" + std::to_string(alpha.port) + "/ws";
  const std::string origin(guard::PAGE_ORIGIN);

  // Alpha's page lists beta once gamma has reached beta and alpha has heard gamma vouch for it.
  bool vouched = false;
  for (int i = 0; i < 60 && !vouched; ++i) {
    auto listed = browsertest::ws_client(
        url, origin, {"token:" + token, "recv", "hello", "reply", "send:{\"type\":\"list_nodes\",\"id\":1}", "reply"});
    vouched = listed.find("\"id\":\"" + beta.hex() + "\"") != std::string::npos;
    if (!vouched) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(vouched) << gamma.process->err();

  const auto marked = scratch / "refused", granted = scratch / "granted";
  auto status_on = [](const Agent& a, int id) {
    return "send:{\"type\":\"status\",\"id\":" + std::to_string(id) + ",\"on\":\"" + a.hex() + "\"}";
  };
  std::string got;
  std::thread page([&] {
    got = browsertest::ws_client(url, origin,
                                 {"token:" + token, "recv", "hello", "reply", status_on(gamma, 1), "reply",
                                  "mark:" + marked.string(), "await:" + granted.string(), status_on(gamma, 2), "reply",
                                  status_on(beta, 3), "reply"});
  });
  for (int i = 0; i < 3000 && !std::filesystem::exists(marked); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  AgentProcess grant({"peer", "grant-control", alpha.hex()}, testsupport::agent_env(gamma.dir.path(), path),
                     scratch.path());
  EXPECT_EQ(grant.wait_exit(), std::optional<int>(0)) << grant.err();
  testsupport::write_file(granted, "");
  page.join();

  std::vector<std::string> frames;
  for (std::size_t from = 0, nl; (nl = got.find('\n', from)) != std::string::npos; from = nl + 1)
    frames.push_back(got.substr(from, nl - from));
  ASSERT_EQ(frames.size(), 5u) << got;
  EXPECT_EQ(frames[2], "< {\"type\":\"error\",\"id\":1,\"error\":{\"code\":\"control_refused\",\"node\":\"" + gamma.hex() +
                           "\",\"reason\":\"" + alpha.short_id() + " is paired with " + gamma.short_id() +
                           " but not granted control of it. Run `corvanectl peer grant-control " + alpha.short_id() +
                           "` ON " + gamma.short_id() + " to allow it.\"}}");
  EXPECT_EQ(frames[3], "< {\"type\":\"status\",\"id\":2,\"running\":[],\"on\":\"" + gamma.hex() + "\",\"via\":null}");
  EXPECT_EQ(frames[4], "< {\"type\":\"status\",\"id\":3,\"running\":[],\"on\":\"" + beta.hex() + "\",\"via\":\"" +
                           gamma.hex() + "\"}");

  for (Agent* a : {&alpha, &beta, &gamma}) {
    ASSERT_TRUE(a->process->wait_for_handler(SIGINT));
    a->process->signal(SIGINT);
    EXPECT_EQ(a->process->wait_exit(), std::optional<int>(0)) << a->name;
  }
}

}  // namespace
