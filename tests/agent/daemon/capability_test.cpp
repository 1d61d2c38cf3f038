// The launch capability reason: what each probe outcome says, and a wedged Docker daemon
// costing start-up the probe's time limit and nothing more.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/daemon/capability.hpp"
#include "agent/runtime/runtime.hpp"
#include "support/fake_process.hpp"

using namespace std::chrono_literals;
using testsupport::ScriptedRunner;

namespace {

// Runs the capability check against one scripted reply to the docker probe. In client mode the
// runner must not be called at all; otherwise it is called exactly once.
std::optional<std::string> probe_with(ScriptedRunner::Reply reply, bool client = false) {
  auto runner = std::make_shared<ScriptedRunner>();
  runner->on(agent::daemon::docker_probe_argv(), reply);
  runtime::Runtime rt(2);
  runtime::StdClock clock;
  auto reason = rt.block_on(agent::daemon::launch_capability(client, runner, rt.blocking(), clock, 10s));
  EXPECT_EQ(runner->calls().size(), client ? 0u : 1u);
  return reason;
}

TEST(LaunchCapability, EachProbeOutcomeGivesItsReason) {
  EXPECT_EQ(probe_with(ScriptedRunner::ok("24.0.7\n")), std::nullopt);
  // The blank line and the spaces around the message are there to show that the reason carries it
  // trimmed.
  EXPECT_EQ(probe_with(ScriptedRunner::exit(1, "\n  Cannot connect to the Docker daemon.  \n")),
            "the docker daemon did not answer: Cannot connect to the Docker daemon.");
  EXPECT_EQ(probe_with(ScriptedRunner::not_found()), "docker is not available: failed to run `docker`");
  // The scripted probe would succeed, so the reason can come only from client mode.
  EXPECT_EQ(probe_with(ScriptedRunner::ok(), /*client=*/true), agent::daemon::kClientModeReason);
}

// A runner whose every program hangs until released.
class WedgedRunner : public io::process::ProcessRunner {
 public:
  std::promise<void> release;
  // Made from release, so it has to be declared after it.
  std::shared_future<void> released = release.get_future().share();
  base::Result<io::process::ProcessOutput> run(const std::vector<std::string>&) override {
    released.wait();
    return io::process::ProcessOutput{};
  }
  base::Result<int> run_streaming(const std::vector<std::string>&) override { return 0; }
};

TEST(LaunchCapability, AProbeThatNeverEndsCostsItsLimitAndSaysSo) {
  // The vector is never deleted, so the runtime kept in it is never destroyed.
  static auto* kept = new std::vector<std::unique_ptr<runtime::Runtime>>;  // see BlockingPool tests
  auto runner = std::make_shared<WedgedRunner>();
  auto rt = std::make_unique<runtime::Runtime>(2);
  runtime::FakeClock clock;
  std::thread mover([&] {
    // Time moves only once something sleeps on the fake clock, so the 10 s advance lands on a
    // limit already being waited for. The loop gives up after about 2 s of real time.
    for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    clock.advance(10s);
  });
  auto reason = rt->block_on(agent::daemon::launch_capability(false, runner, rt->blocking(), clock, 10s));
  mover.join();
  EXPECT_EQ(reason, "the docker daemon did not answer: `docker info` did not finish within 10 s");
  // The probe's run is still hanging here, so shutdown has to return without waiting for it; the
  // release on the next line then lets that run end.
  rt->shutdown();
  runner->release.set_value();
  kept->push_back(std::move(rt));
}

}  // namespace
