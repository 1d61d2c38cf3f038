// Launch control over the browser channel end to end: a real `agent run` with a fake
// `docker` and `nvidia-smi` first on PATH, driven by a real WebSocket client. The fake logs
// every argument vector it is given, so the test sees exactly what the agent executed.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/browser/guard.hpp"
#include "agent/fleet/vitals.hpp"
#include "channel.hpp"
#include "core/io/process.hpp"
#include "protocol/json/reader.hpp"
#include "../launch/fake_docker.hpp"
#include "support/agent_process.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::AgentProcess;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The peer listener's line, printed once its port is bound.
constexpr const char* kLastLine = "peer channel on 0.0.0.0:";
constexpr const char* kRecipe = "gemma-4-31b-nvfp4";
constexpr const char* kContainer = "corvane-gemma-4-31b-nvfp4";

// The docker calls of launch control, without those of the fleet's running refresh and
// vitals, which run every second while the page is connected.
std::vector<std::vector<std::string>> launch_calls(const testsupport::FakeDocker& docker) {
  auto calls = docker.calls();
  std::erase_if(calls, [](const auto& argv) {
    return argv == fleet::vitals::running_probe_argv() || argv == fleet::vitals::docker_probe_argv();
  });
  return calls;
}

std::string field(const std::string& frame, const char* key) {
  auto v = json::parse(frame.substr(2));  // past "< "
  if (!v) return "(unreadable) " + frame;
  const json::Value* f = v->find(key);
  return f ? f->as_string() : "(missing) " + frame;
}

TEST(BrowserLaunch, PreviewLaunchAndStatusRunTheFakeDockerWithTheArgvThePreviewShows) {
  TempDir dir;
  testsupport::FakeDocker docker;
  docker.answer("info", "24.0.7\n");
  docker.answer("ps", std::string(kContainer) + "\tUp 3 seconds\nsomeone-else\tExited (0) 1 hour ago\n");
  docker.answer("run", "4f1c0ffee\n");
  const auto bin = dir / "bin";
  write_file(bin / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n", true);
  // The launch runs offline, so the model must be in the cache.
  write_file(dir / "home/.cache/huggingface/hub/models--nvidia--Gemma-4-31B-IT-NVFP4/snapshots/r1/model.safetensors",
             "w");

  const std::uint16_t port = testsupport::free_port();
  AgentProcess agent({"agent", "run", "--port", std::to_string(port), "--peer-port",
                      std::to_string(testsupport::free_port()), "--no-discovery"},
                     testsupport::agent_env(dir.path(), docker.bin().string() + ":" + bin.string() + ":/bin"), dir.path());
  ASSERT_TRUE(agent.wait_for_err(kLastLine)) << agent.err();
  std::string token = read_file(dir / "config/browser.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  ASSERT_EQ(token.size(), 64u) << token;
  docker.clear();  // the start-up probe's call

  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  auto send = [](const std::string& type, int id) {
    return "send:{\"type\":\"" + type + "\",\"id\":" + std::to_string(id) + ",\"recipe\":\"" + kRecipe + "\"}";
  };
  std::string got = browsertest::ws_client(
      url, std::string(guard::PAGE_ORIGIN),
      {"token:" + token, "recv", "hello", "recv", send("preview", 1), "reply", send("launch", 2), "reply",
       "send:{\"type\":\"status\",\"id\":3}", "reply"});
  std::vector<std::string> frames;
  for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
    frames.push_back(got.substr(at, nl - at));
  ASSERT_EQ(frames.size(), 5u) << got;

  ASSERT_TRUE(frames[2].starts_with("< {\"type\":\"preview\",\"id\":1,")) << frames[2];
  const std::string shown = field(frames[2], "command");
  EXPECT_EQ(frames[3], std::string("< {\"type\":\"started\",\"id\":2,\"recipe\":\"") + kRecipe + "\",\"container\":\"" +
                           kContainer + "\",\"endpoint\":\"http://localhost:8888/v1\",\"on\":null,\"via\":null}");
  EXPECT_EQ(frames[4], std::string("< {\"type\":\"status\",\"id\":3,\"running\":[{\"container\":\"") + kContainer +
                           "\",\"recipe\":\"" + kRecipe +
                           "\",\"status\":\"Up 3 seconds\"},{\"container\":\"someone-else\",\"recipe\":null,"
                           "\"status\":\"Exited (0) 1 hour ago\"}],\"on\":null,\"via\":null}");

  // The agent's calls: remove the old container, run the new one, list. The preview ran nothing.
  const auto made = launch_calls(docker);
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], (std::vector<std::string>{"docker", "rm", "-f", kContainer}));
  ASSERT_GE(made[1].size(), 3u);
  EXPECT_EQ(made[1][1], "run");
  EXPECT_NE(std::find(made[1].begin(), made[1].end(), "corvane/corvane-inference-gb10:latest"), made[1].end());
  EXPECT_EQ(made[2][1], "ps");

  // The command the page showed, pasted into a shell, is the very argv the launch ran.
  docker.clear();
  io::process::StdProcessRunner shell;
  auto pasted = shell.run({"/bin/sh", "-c", shown});
  ASSERT_TRUE(pasted.ok());
  EXPECT_EQ(pasted->code, 0) << pasted->stderr;
  const auto replayed = launch_calls(docker);
  ASSERT_EQ(replayed.size(), 1u) << shown;
  EXPECT_EQ(replayed[0], made[1]);

  ASSERT_TRUE(agent.wait_for_handler(SIGINT));
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(0));
}

}  // namespace
