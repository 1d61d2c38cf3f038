// A hostile page against a real `agent run` (the sanitizer build): thousands of malformed
// messages over many connections, every way of ending a connection, a reconnection after
// each close. The agent must come back to where it started: its idle descriptors, a resident
// size that does not grow from one round to the next, and nothing for LeakSanitizer at exit.
// And a connection whose loop fails must end, not wait for ever on its page.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../launch/fake_docker.hpp"
#include "agent/browser/guard.hpp"
#include "agent/browser/session/remote.hpp"
#include "channel.hpp"
#include "core/io/process.hpp"
#include "support/agent_process.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::AgentProcess;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

constexpr const char* kLastLine = "peer channel on 0.0.0.0:";
// Connections per round; each carries one to six messages.
constexpr int kConnections = 500;

// Waits until the agent holds at most `idle` descriptors; the count it settled at.
std::size_t settle(pid_t pid, std::size_t idle) {
  std::size_t n = testsupport::descriptors(pid);
  for (int i = 0; i < 300 && n > idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = testsupport::descriptors(pid);
  }
  return n;
}

// One round of the hostile page; what it counted ("connections C messages M ...").
std::string round(std::uint16_t port, const std::string& token, int seed) {
  io::process::StdProcessRunner runner;
  auto out = runner.run({"/usr/bin/python3", CORVANECTL_TEST_DATA "/browser/hostile_page.py", std::to_string(port),
                         std::string(guard::PAGE_ORIGIN), token, std::to_string(seed), std::to_string(kConnections)});
  EXPECT_TRUE(out.ok());
  if (!out) return "";
  EXPECT_EQ(out->code, 0) << out->stderr;
  return out->stdout;
}

TEST(BrowserHostilePage, LeavesNoDescriptorMemoryOrLeakBehind) {
  TempDir dir;
  testsupport::FakeDocker docker;
  docker.answer("info", "24.0.7\n");
  docker.answer("ps", "");
  const auto bin = dir / "bin";
  write_file(bin / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n", true);
  auto env = testsupport::agent_env(dir.path(), docker.bin().string() + ":" + bin.string() + ":/bin");
  // Freed blocks are reused at once, so the resident size follows what is live rather than
  // the sanitizer's quarantine; a leak at exit fails the exit status.
  env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";

  const std::uint16_t port = testsupport::free_port();
  AgentProcess agent({"agent", "run", "--port", std::to_string(port), "--peer-port",
                      std::to_string(testsupport::free_port()), "--no-discovery"},
                     env, dir.path());
  ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
  std::string token = read_file(dir / "config/browser.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();

  // Idle: what the agent holds with no page once it is fully up (its ctrl-c watch holds a
  // pipe pair, opened after the banner); a vitals sample may hold a pipe for a moment.
  ASSERT_TRUE(agent.wait_for_handler(SIGINT));
  std::size_t idle = testsupport::descriptors(agent.pid());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    idle = std::min(idle, testsupport::descriptors(agent.pid()));
  }

  std::vector<std::size_t> resident;
  for (int r = 1; r <= 3; ++r) {
    const std::string counted = round(port, token, r);
    ASSERT_TRUE(counted.starts_with("connections " + std::to_string(kConnections) + " messages ")) << counted;
    EXPECT_LE(settle(agent.pid(), idle), idle) << "round " << r << ": the agent kept descriptors of closed pages";
    resident.push_back(testsupport::resident_kb(agent.pid()));
  }
  // The first round brings the allocator and the runtime to their working size; after that
  // a round of the same traffic must not add to it.
  EXPECT_LE(resident[2], resident[1] + resident[1] / 33) << resident[0] << " kB, " << resident[1] << " kB, "
                                                        << resident[2] << " kB after each round";

  ASSERT_TRUE(agent.wait_for_handler(SIGINT));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.err();
  const std::string err = agent.err();
  EXPECT_EQ(err.find("LeakSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
}

// A relay that breaks its word that every failure is an agent error.
struct ThrowingRelay final : session::remote::ControlRelay {
  runtime::Task<base::Result<session::remote::Relayed, msg::error::AgentError>> control(fleet::NodeId,
                                                                                      msg::control::ControlReq) override {
    throw std::runtime_error("the relay broke");
    co_return base::fail(msg::error::AgentError{msg::error::AgentError::NotReady{}});
  }
};

TEST(BrowserHostilePage, AConnectionWhoseLoopFailsEndsAndLetsGoOfItsSocket) {
  browsertest::Channel ch(browsertest::Channel::Options{.relay = std::make_shared<ThrowingRelay>()});
  const std::size_t before = browsertest::open_fds();
  const std::string got = browsertest::ws_client(
      ch.url(), std::string(guard::PAGE_ORIGIN),
      {"token:" + browsertest::kToken, "recv", "hello", "recv",
       "send:{\"type\":\"status\",\"id\":1,\"on\":\"" + std::string(64, 'a') + "\"}", "closed"});
  // Welcome and ready, then the socket ends without a reply or a close frame.
  EXPECT_TRUE(got.starts_with("< {\"type\":\"welcome\"")) << got;
  EXPECT_NE(got.find("\n< {\"type\":\"ready\""), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("}\nclosed none\n")) << got;
  browsertest::expect_sessions_released(ch, before);
}

// A page refused for text that is not JSON which, while the agent closes, sends a frame that
// breaks the protocol: whatever the frame, the connection ends and its session lets go of
// its socket and its event receiver.
TEST(BrowserHostilePage, APageThatBreaksTheProtocolWhileItIsClosedLeavesNoSessionBehind) {
  browsertest::Channel ch;
  const std::size_t before = browsertest::open_fds();
  for (const char* kind : {"utf8", "opcode", "big"}) {
    io::process::StdProcessRunner runner;
    auto out = runner.run({"/usr/bin/python3", CORVANECTL_TEST_DATA "/browser/bad_close.py", std::to_string(ch.port()),
                           std::string(guard::PAGE_ORIGIN), kind, "200"});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout + out->stderr, "connections 200 ended 200\n") << kind;
    browsertest::expect_sessions_released(ch, before);
  }
}

}  // namespace
