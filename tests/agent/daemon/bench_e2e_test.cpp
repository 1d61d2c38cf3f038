// `agent run` with a `bench.yaml`, end to end: the real binary with its own config dir and
// free ports. A usable file enables the bench host (its line, its jobs directory); a
// malformed one stops the start with its error and nothing else.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/agent_process.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::AgentProcess;
using testsupport::TempDir;
using testsupport::write_file;

struct BenchScene {
  TempDir dir;
  std::uint16_t port = testsupport::free_port();
  std::uint16_t peer_port = testsupport::free_port();

  BenchScene() {
    stdfs::create_directories(dir / "repo/.git");
    stdfs::create_directories(dir / "engine-home");
    stdfs::create_directories(dir / "bin");
  }
  std::string yaml(const std::string& extra = "") const {
    return "corvane_repo: " + (dir / "repo").string() + "\ncorvane_home: " + (dir / "engine-home").string() +
           "\nhardware: gb10\ncache_dir: " + (dir / "cache").string() + "\n" + extra;
  }
  void write_config(const std::string& text) const { write_file(dir / "config/bench.yaml", text); }
  std::vector<std::string> args() const {
    return {"agent", "run", "--no-browser", "--no-discovery", "--client", "--port", std::to_string(port),
            "--peer-port", std::to_string(peer_port)};
  }
  std::map<std::string, std::string> env() const {
    return testsupport::agent_env(dir.path(), (dir / "bin").string() + ":/bin");
  }
};

TEST(AgentBench, AUsableBenchYamlEnablesTheHostAndMakesItsJobsDirectory) {
  BenchScene s;
  s.write_config(s.yaml("queue_depth: 3\n"));
  AgentProcess agent(s.args(), s.env(), s.dir.path());
  std::string line = "bench: enabled (repo " + (s.dir / "repo").string() + ", home " +
                     (s.dir / "engine-home").string() + ", class gb10)\n";
  ASSERT_TRUE(agent.wait_for_err("peer channel on 0.0.0.0:")) << agent.err();
  EXPECT_NE(agent.err().find(line), std::string::npos) << agent.err();
  EXPECT_EQ(agent.err().find("bench: disabled"), std::string::npos) << agent.err();
  EXPECT_TRUE(stdfs::is_directory(s.dir / "cache/jobs"));
  // The runner is idle: nothing to recover, nothing queued, nothing printed.
  EXPECT_EQ(agent.err().find("bench: recovery"), std::string::npos) << agent.err();
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait_exit());
}

TEST(AgentBench, AMalformedBenchYamlStopsTheStartWithItsError) {
  BenchScene s;
  s.write_config(s.yaml("queue_depth: 0\n"));
  AgentProcess agent(s.args(), s.env(), s.dir.path());
  EXPECT_EQ(agent.wait_exit(), std::optional<int>(1));
  EXPECT_EQ(agent.err(), "error: " + (s.dir / "config/bench.yaml").string() +
                             " is unusable\n  caused by: queue_depth must be at least 1\n");
  EXPECT_FALSE(stdfs::exists(s.dir / "cache"));
}

// A jobs directory that cannot be made leaves the agent running with bench disabled, the
// line carrying every cause.
TEST(AgentBench, AHostThatCannotBeMadeDisablesJobsAndTheAgentRunsOn) {
  BenchScene s;
  write_file(s.dir / "cache", "a file where the cache directory should be");
  s.write_config(s.yaml());
  AgentProcess agent(s.args(), s.env(), s.dir.path());
  ASSERT_TRUE(agent.wait_for_err("peer channel on 0.0.0.0:")) << agent.err();
  EXPECT_NE(agent.err().find("bench: disabled \u2014 creating " + (s.dir / "cache/jobs").string() +
                             ": Not a directory (os error 20)\n"),
            std::string::npos)
      << agent.err();
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait_exit());
}

}  // namespace
