// A docker daemon that never answers, met through the browser channel: the in-process
// server with launch control over the logging fake `docker` first on PATH and a fake clock
// for the job limits, so the test decides when a limit passes.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/browser/guard.hpp"
#include "agent/launch/docker.hpp"
#include "channel.hpp"
#include "../launch/fake_docker.hpp"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> greeted(const std::vector<std::string>& requests) {
  std::vector<std::string> actions{"token:" + browsertest::kToken, "recv", "hello", "recv"};
  for (const auto& r : requests) {
    actions.push_back("send:" + r);
    actions.push_back("recv");
  }
  return actions;
}

// The last line the client printed: the answer to its last request.
std::string last_line(const std::string& printed) {
  std::string s = printed;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

TEST(BrowserLaunchChannel, AHungDockerCostsItsLimitAnotherPageIsServedMeanwhileAndTheChildIsStopped) {
  testsupport::FakeDocker docker;
  testsupport::TempDir home;
  docker.hang("ps");
  auto clock = std::make_shared<runtime::FakeClock>();
  runtime::BlockingPool* pool = nullptr;
  browsertest::Channel::Options options;
  options.launch = [&](runtime::BlockingPool& blocking) {
    pool = &blocking;
    auto deps = std::make_shared<session::ops::LaunchDeps>();
    deps->registries = std::make_shared<const registry::RegistrySet>(browsertest::test_registries());
    // The page hears the job's limit on the fake clock; the child itself is stopped after a
    // few real seconds, well before the fake docker would give up by itself (20 s).
    launcher::docker::ChildLimits children{60s, 60s, 8s};
    deps->launcher = std::make_shared<const launcher::docker::DockerLauncher>(
        host::HostSnapshot{home.path().string(), (home / "hf").string(), {}, std::pair(1000u, 1000u)},
        std::make_shared<io::process::StdProcessRunner>(), children);
    deps->node = std::make_shared<const identity::NodeFacts>(identity::NodeFacts{.accelerator = "NVIDIA GB10"});
    deps->jobs = control::Jobs{&blocking, clock, {}};
    deps->jobs.limits.running = 20s;
    return std::shared_ptr<const session::ops::LaunchDeps>(std::move(deps));
  };
  browsertest::Channel ch(std::move(options));
  const std::string page(guard::PAGE_ORIGIN);

  auto hung = std::async(std::launch::async, [&] {
    return browsertest::ws_client(ch.url(), page, greeted({"{\"type\":\"status\",\"id\":1}"}));
  });
  // Wait until the agent has asked docker and started waiting on the job's limit.
  for (int i = 0; i < 1000 && (docker.calls().empty() || clock->sleepers() == 0); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(docker.calls().size(), 1u);

  // Another page is greeted and answered while the first waits on docker.
  std::string other = browsertest::ws_client(ch.url(), page, greeted({"{\"type\":\"preview\",\"id\":2,\"recipe\":\"alpha\"}"}));
  EXPECT_TRUE(last_line(other).starts_with("< {\"type\":\"preview\",\"id\":2,\"command\":\"docker run ")) << other;
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout) << "the hung request was answered before its limit";

  clock->advance(20s);
  ASSERT_EQ(hung.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(last_line(hung.get()),
            "< {\"type\":\"error\",\"id\":1,\"error\":{\"code\":\"launch_failed\",\"detail\":\"the launcher task did not "
            "complete: listing the running launches did not finish within 20 s\"}}");

  // The hung `docker ps` is stopped at its own limit and its blocking thread comes back,
  // long before the fake would have ended by itself.
  bool freed = false;
  for (int i = 0; i < 1400 && !(freed = pool->busy() == 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(freed) << pool->busy() << " blocking jobs still held";
  docker.release("ps");
}

}  // namespace
