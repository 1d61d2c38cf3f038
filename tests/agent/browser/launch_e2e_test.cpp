// Launch control over the browser channel end to end: a real `agent run` with a fake
// `docker` and `nvidia-smi` first on PATH, driven by a real WebSocket client. The fake logs
// every argument vector it is given, so the test sees exactly what the agent executed.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/browser/guard.hpp"
#include "agent/fleet/vitals.hpp"
#include "channel.hpp"
#include "core/io/process.hpp"
#include "core/settings/caution.hpp"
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
constexpr const char* kBannerLastLine = "peer channel on 0.0.0.0:";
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

// A real agent on a GB10 (by its fake `nvidia-smi`) with the logging fake `docker` first on
// PATH, greeted through the channel; each `session` is one page connection.
class LaunchAgent {
 public:
  LaunchAgent() {
    docker.answer("info", "24.0.7\n");
    const auto bin = dir / "bin";
    write_file(bin / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n", true);
    // The launch runs offline, so the model must be in the cache.
    write_file(dir / "home/.cache/huggingface/hub/models--nvidia--Gemma-4-31B-IT-NVFP4/snapshots/r1/model.safetensors",
               "w");
    port = testsupport::free_port();
    agent.emplace(std::vector<std::string>{"agent", "run", "--port", std::to_string(port), "--peer-port",
                                           std::to_string(testsupport::free_port()), "--no-discovery"},
                  testsupport::agent_env(dir.path(), docker.bin().string() + ":" + bin.string() + ":/bin"),
                  dir.path());
    started = agent->wait_for_err(kBannerLastLine);
    token = read_file(dir / "config/browser.token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    docker.clear();  // the start-up probe's call
  }
  ~LaunchAgent() {
    if (!agent->wait_for_handler(SIGINT)) return;
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), std::optional<int>(0));
  }

  // The frames the page received after greeting, one per request sent.
  std::vector<std::string> session(const std::vector<std::string>& requests) {
    std::vector<std::string> actions{"token:" + token, "recv", "hello", "recv"};
    for (const auto& r : requests) {
      actions.push_back("send:" + r);
      actions.push_back("reply");
    }
    std::string got = browsertest::ws_client("ws://127.0.0.1:" + std::to_string(port) + "/ws",
                                             std::string(guard::PAGE_ORIGIN), actions);
    std::vector<std::string> frames;
    for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
      frames.push_back(got.substr(at, nl - at));
    if (frames.size() != requests.size() + 2) {
      ADD_FAILURE() << got;
      return {};
    }
    return {frames.begin() + 2, frames.end()};
  }

  TempDir dir;
  testsupport::FakeDocker docker;
  std::uint16_t port = 0;
  std::optional<AgentProcess> agent;
  bool started = false;
  std::string token;
};

TEST(BrowserLaunch, PreviewLaunchAndStatusRunTheFakeDockerWithTheArgvThePreviewShows) {
  LaunchAgent a;
  ASSERT_TRUE(a.started) << a.agent->err();
  ASSERT_EQ(a.token.size(), 64u) << a.token;
  testsupport::FakeDocker& docker = a.docker;
  docker.answer("ps", std::string(kContainer) + "\tUp 3 seconds\nsomeone-else\tExited (0) 1 hour ago\n");
  docker.answer("run", "4f1c0ffee\n");

  auto send = [](const std::string& type, int id) {
    return "{\"type\":\"" + type + "\",\"id\":" + std::to_string(id) + ",\"recipe\":\"" + kRecipe + "\"}";
  };
  std::vector<std::string> frames = a.session({send("preview", 1), send("launch", 2), "{\"type\":\"status\",\"id\":3}"});
  ASSERT_EQ(frames.size(), 3u);

  ASSERT_TRUE(frames[0].starts_with("< {\"type\":\"preview\",\"id\":1,")) << frames[0];
  const std::string shown = field(frames[0], "command");
  EXPECT_EQ(frames[1], std::string("< {\"type\":\"started\",\"id\":2,\"recipe\":\"") + kRecipe + "\",\"container\":\"" +
                           kContainer + "\",\"endpoint\":\"http://localhost:8888/v1\",\"on\":null,\"via\":null}");
  EXPECT_EQ(frames[2], std::string("< {\"type\":\"status\",\"id\":3,\"running\":[{\"container\":\"") + kContainer +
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
}

using Argv = std::vector<std::string>;

TEST(BrowserLaunch, StopLogsAndTheCautionOverTheChannel) {
  LaunchAgent a;
  ASSERT_TRUE(a.started) << a.agent->err();
  testsupport::FakeDocker& docker = a.docker;
  const std::string R = kRecipe;
  const std::string filter = "label=io.corvanectl.recipe=" + R;

  // Stop: every labelled container in one call; none, and the conventional name is asked for.
  docker.answer("ps", "4f1c0ffee\n\n  abc123  \n");
  EXPECT_EQ(a.session({"{\"type\":\"stop\",\"id\":4,\"recipe\":\"" + R + "\"}"}),
            (std::vector<std::string>{"< {\"type\":\"stopped\",\"id\":4,\"recipe\":\"" + R +
                                      "\",\"on\":null,\"via\":null}"}));
  EXPECT_EQ(launch_calls(docker), (std::vector<Argv>{{"docker", "ps", "-q", "--filter", filter},
                                               {"docker", "stop", "4f1c0ffee", "abc123"}}));
  docker.clear();
  docker.answer("ps", "");
  docker.answer("stop", "", 1, "Error response from daemon: No such container: corvane-ghost\n");
  EXPECT_EQ(a.session({"{\"type\":\"stop\",\"id\":5,\"recipe\":\"ghost\"}"}),
            (std::vector<std::string>{"< {\"type\":\"error\",\"id\":5,\"error\":{\"code\":\"launch_failed\",\"detail\":"
                                      "\"Error response from daemon: No such container: corvane-ghost\"}}"}));
  EXPECT_EQ(launch_calls(docker), (std::vector<Argv>{{"docker", "ps", "-q", "--filter", "label=io.corvanectl.recipe=ghost"},
                                               {"docker", "stop", "corvane-ghost"}}));

  // Logs: 0 lines asks for 200, 10,000 for 500, 1 for 1; what reaches the page is clean.
  docker.clear();
  docker.answer("ps", std::string(kContainer) + "\texited\n");
  docker.answer("logs", "loading\n\x1b[31mred\x1b[0m\n\n \x1b[2K \nready\r\n", 0,
                "warn: \x1b]0;title\x07slow\u202e\n");
  auto logs = [&](int id, int lines) {
    return "{\"type\":\"launch_logs\",\"id\":" + std::to_string(id) + ",\"recipe\":\"" + R +
           "\",\"lines\":" + std::to_string(lines) + "}";
  };
  auto tail = [&](int id) {
    return "< {\"type\":\"logs\",\"id\":" + std::to_string(id) + ",\"recipe\":\"" + R + "\",\"container\":\"" +
           kContainer + "\",\"lines\":[\"loading\",\"red\",\"ready\",\"warn: slow\"],\"running\":false,\"on\":null,"
           "\"via\":null}";
  };
  EXPECT_EQ(a.session({logs(6, 0), logs(7, 10000), logs(8, 1)}), (std::vector<std::string>{tail(6), tail(7), tail(8)}));
  const Argv lookup{"docker", "ps", "-a", "--filter", filter, "--format", "{{.Names}}\t{{.State}}"};
  EXPECT_EQ(launch_calls(docker), (std::vector<Argv>{lookup, {"docker", "logs", "--tail", "200", kContainer},
                                               lookup, {"docker", "logs", "--tail", "500", kContainer},
                                               lookup, {"docker", "logs", "--tail", "1", kContainer}}));

  // The caution for this unified-memory accelerator refuses before docker is asked anything,
  // and the agent notes the denied key; just under the ceiling launches.
  docker.clear();
  auto launch = [&](int id, const char* share) {
    return "{\"type\":\"launch\",\"id\":" + std::to_string(id) + ",\"recipe\":\"" + R +
           "\",\"settings\":{\"gpu_memory_utilization\":" + share + "}}";
  };
  const auto warning = settings::caution::caution("gpu_memory_utilization", "NVIDIA GB10", 0.9);
  ASSERT_TRUE(warning);
  EXPECT_EQ(a.session({launch(9, "0.9")}),
            (std::vector<std::string>{"< {\"type\":\"error\",\"id\":9,\"error\":{\"code\":\"bad_settings\",\"errors\":[{"
                                      "\"code\":\"denied\",\"key\":\"gpu_memory_utilization\",\"reason\":\"" +
                                      *warning + "\"}]}}"}));
  EXPECT_TRUE(launch_calls(docker).empty());
  EXPECT_TRUE(a.agent->wait_for_err("client attempted to set the denied key `gpu_memory_utilization`\n"))
      << a.agent->err();
  std::vector<std::string> allowed = a.session({launch(10, "0.88")});
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_TRUE(allowed[0].starts_with("< {\"type\":\"started\",\"id\":10,")) << allowed[0];
  ASSERT_EQ(launch_calls(docker).size(), 2u);
  EXPECT_EQ(launch_calls(docker)[1][1], "run");
}

}  // namespace
