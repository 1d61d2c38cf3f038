// The page's statistics and log requests: the line counts asked of the telemetry, log text
// made safe before it leaves the agent whatever produced it, and a telemetry that never
// returns costing its time limit.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/browser/session/ops/telemetry.hpp"
#include "agent/runtime/runtime.hpp"

using namespace std::chrono_literals;

namespace {

using msg::ClientMsg;
using msg::error::AgentError;
using msg::server::ServerMsg;

// `s` has to be a valid recipe id, since a failed parse is not handled here.
id::RecipeId recipe_id(std::string_view s) { return id::RecipeId::parse(s).value(); }

class FakeTelemetry : public launchstats::LaunchTelemetry {
 public:
  // The line counts as they reach the telemetry, after the operation has applied its default and
  // its cap.
  std::vector<std::uint32_t> asked;
  std::shared_future<void> hold;  // when valid, `stats` waits for it
  base::Result<msg::LaunchReading, std::string> stats(const std::string& recipe) override {
    // Blocks the calling thread itself, which no time limit can interrupt. A default-made future
    // is not valid, so tests that leave `hold` alone go straight on.
    if (hold.valid()) hold.wait();
    // One fixed name stands for a recipe that was never launched, and any other name gets a
    // reading.
    if (recipe == "idle") return base::fail(std::string("idle has not been launched on this machine"));
    msg::LaunchReading r;
    r.requests_total = 3;
    return r;
  }
  base::Result<launchstats::LogTail, std::string> logs(const std::string&, std::uint32_t lines) override {
    asked.push_back(lines);
    // Each string needs cleaning in its own way: a clear-screen sequence in the name, colour
    // codes, a line that is nothing but a title sequence, and a right-to-left override.
    return launchstats::LogTail{"corvane-m\x1b[2J", {"\x1b[31mred\x1b[0m", "\x1b]0;title\x07", "ok\u202e"}, true};
  }
};

// `rt` comes first so that it is destroyed last, because `deps.jobs` holds a pointer to its
// blocking pool.
struct Fixture {
  runtime::Runtime rt{2};
  std::shared_ptr<FakeTelemetry> telemetry = std::make_shared<FakeTelemetry>();
  session::ops::LaunchDeps deps;
  Fixture() {
    deps.telemetry = telemetry;
    deps.jobs = control::Jobs{&rt.blocking(), runtime::std_clock(), {}};
  }
};

TEST(TelemetryOps, LogLinesAreCountedCappedAndMadeSafe) {
  Fixture f;
  // Asking for 0 lines gives the default of 200, 10000 is cut to 500, and 1 passes as it is.
  for (std::uint32_t asked : {0u, 10000u, 1u}) {
    ServerMsg m = f.rt.block_on(session::ops::launch_logs(f.deps, ClientMsg::LaunchLogs{9, recipe_id("m"), asked, {}}));
    // Three lines go in and two come out: the title sequence leaves nothing behind, so that line
    // is dropped and not sent empty.
    EXPECT_EQ(std::get<ServerMsg::Logs>(m.v),
              (ServerMsg::Logs{9, recipe_id("m"), "corvane-m", {"red", "ok"}, true, std::nullopt, std::nullopt}));
  }
  EXPECT_EQ(f.telemetry->asked, (std::vector<std::uint32_t>{200, 500, 1}));
}

TEST(TelemetryOps, LogsFromAnotherMachineAreMadeSafeBeforeTheyReachThePage) {
  // As a relay hands it back: another agent's lines, not cleaned there.
  const auto node = fleet::NodeId::from_bytes({});
  ServerMsg relayed{ServerMsg::Logs{4, recipe_id("m"), "corvane-m\x1b]0;x\x07", {"\x1b[1mbold\x1b[0m", "\x1b[2K", "a\u202eb\r"},
                                    false, node, std::nullopt}};
  // The erase sequence empties the second line, which disappears, and `a`, override, `b`, carriage
  // return becomes `ab`. The id, the flag and the node are left as they were.
  EXPECT_EQ(std::get<ServerMsg::Logs>(session::ops::clean_logs(relayed).v),
            (ServerMsg::Logs{4, recipe_id("m"), "corvane-m", {"bold", "ab"}, false, node, std::nullopt}));
  // A message that carries no logs has to pass through unchanged, so the cleaning can be applied
  // to whatever a relay returns.
  ServerMsg other{ServerMsg::Stopped{5, recipe_id("m"), node, std::nullopt}};
  EXPECT_EQ(session::ops::clean_logs(other), other);
}

TEST(TelemetryOps, StatsAnswerOrSayWhyNot) {
  Fixture f;
  ServerMsg m = f.rt.block_on(session::ops::launch_stats(f.deps, ClientMsg::LaunchStats{4, recipe_id("m"), {}}));
  EXPECT_EQ(std::get<ServerMsg::Stats>(m.v).stats.requests_total, 3.0);
  // The telemetry's own text reaches the page as the reason, tied to the recipe that was asked
  // for.
  m = f.rt.block_on(session::ops::launch_stats(f.deps, ClientMsg::LaunchStats{5, recipe_id("idle"), {}}));
  EXPECT_EQ(std::get<ServerMsg::Error>(m.v),
            (ServerMsg::Error{5, AgentError{AgentError::NotLaunchable{
                                     recipe_id("idle"), "idle has not been launched on this machine"}}}));

  // Without a telemetry the request is answered with `NotReady` under its own id.
  f.deps.telemetry = nullptr;
  m = f.rt.block_on(session::ops::launch_logs(f.deps, ClientMsg::LaunchLogs{6, recipe_id("m"), 0, {}}));
  EXPECT_EQ(std::get<ServerMsg::Error>(m.v), (ServerMsg::Error{6, AgentError{AgentError::NotReady{}}}));
}

TEST(TelemetryOps, ATelemetryThatNeverReturnsCostsItsLimit) {
  Fixture f;
  std::promise<void> release;
  f.telemetry->hold = release.get_future().share();
  // Short enough to keep the test quick. The error text below quotes this value in milliseconds,
  // so the two change together.
  f.deps.telemetry_limit = 200ms;
  ServerMsg m = f.rt.block_on(session::ops::launch_stats(f.deps, ClientMsg::LaunchStats{7, recipe_id("m"), {}}));
  EXPECT_EQ(std::get<ServerMsg::Error>(m.v),
            (ServerMsg::Error{7, AgentError{AgentError::NotLaunchable{
                                     recipe_id("m"), "reading the launch statistics did not finish within 200 ms"}}}));
  // The page already has its answer, but the `stats` call is still waiting on the pool and only
  // this lets it go.
  release.set_value();
  // Waits up to about four seconds (400 times 10 ms) for the pool to empty, so the late call is
  // done with the telemetry before the fixture is torn down.
  for (int i = 0; i < 400 && f.rt.blocking().busy() > 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
