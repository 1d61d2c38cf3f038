// The quick start of README.md, run as printed, so the README cannot drift from the program.
// Every line of its "Quick start" section that begins with "$ corvanectl " runs against the
// built executable in a scratch configuration directory and home, with fake `docker` and
// `nvidia-smi` first on PATH, and must exit 0. Lines with a machine's name before the prompt
// ("gpu-box$ corvanectl …") need a second machine and are left out.
// `agent run` does not end by itself: it starts in the background on free loopback ports
// with discovery off (a test talks only to loopback), the lines after it run while it is up,
// `agent status` probes that agent's port, and ctrl-c stops it at the end.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::AgentProcess;
using testsupport::TempDir;
using testsupport::write_file;

constexpr std::string_view kPrompt = "$ corvanectl ";
constexpr std::string_view kSection = "## Quick start";
// What the test cannot run as written: the lines must be literal words.
constexpr std::string_view kShellSyntax = "'\"\\|&;<>$`*?()[]{}~";

struct Line {
  std::string text;  // as printed, after the prompt
  std::vector<std::string> words;
};

// The command lines of the quick start, in order. A trailing " # comment" is not part of
// the command.
std::vector<Line> quick_start_lines(const std::string& readme, bool& found_section) {
  std::vector<Line> lines;
  std::istringstream in(readme);
  std::string raw;
  bool inside = false;
  found_section = false;
  while (std::getline(in, raw)) {
    if (raw.starts_with("## ")) {
      inside = raw == kSection;
      found_section = found_section || inside;
      continue;
    }
    if (!inside) continue;
    std::string_view l = raw;
    l.remove_prefix(std::min(l.find_first_not_of(' '), l.size()));
    if (!l.starts_with(kPrompt)) continue;
    l.remove_prefix(kPrompt.size());
    l = l.substr(0, l.find(" #"));
    Line line{std::string(l), {}};
    std::istringstream words{std::string(l)};
    for (std::string w; words >> w;) line.words.push_back(w);
    lines.push_back(std::move(line));
  }
  return lines;
}

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool starts(const std::vector<std::string>& words, std::string_view a, std::string_view b) {
  return words.size() >= 2 && words[0] == a && words[1] == b;
}

TEST(ReadmeQuickStart, EveryCommandLineRunsAsPrinted) {
  const std::string readme = testsupport::read_file(stdfs::path(CORVANECTL_TEST_DATA) / ".." / ".." / "README.md");
  bool found_section = false;
  const std::vector<Line> lines = quick_start_lines(readme, found_section);
  ASSERT_TRUE(found_section) << "README.md has no \"" << kSection << "\" section";
  ASSERT_FALSE(lines.empty()) << "the quick start shows no line beginning with \"" << kPrompt << "\"";

  TempDir dir;
  write_file(dir / "bin/docker", "#!/bin/sh\n[ \"$1\" = info ] && { echo 24.0.7; exit 0; }\nexit 0\n", true);
  write_file(dir / "bin/nvidia-smi", "#!/bin/sh\necho 'NVIDIA GB10, [N/A], [N/A], 3 %, 2405 MHz, 45, 12.5 W'\n",
             true);
  stdfs::create_directories(dir / "home");
  const std::map<std::string, std::string> env =
      testsupport::agent_env(dir.path(), (dir / "bin").string() + ":/usr/bin:/bin");
  const std::uint16_t port = testsupport::free_port();
  const std::uint16_t peer_port = testsupport::free_port();

  std::unique_ptr<AgentProcess> agent;
  int n = 0;
  for (const Line& line : lines) {
    SCOPED_TRACE("corvanectl " + line.text);
    ASSERT_EQ(line.text.find_first_of(kShellSyntax), std::string::npos)
        << "a quick-start line must be plain words for this test to run it";
    std::vector<std::string> args = line.words;
    const stdfs::path out = dir / ("line" + std::to_string(++n));
    stdfs::create_directories(out);

    if (starts(args, "agent", "run")) {
      ASSERT_FALSE(agent) << "the quick start starts a second agent";
      if (!has(args, "--port")) args.insert(args.end(), {"--port", std::to_string(port)});
      if (!has(args, "--peer-port")) args.insert(args.end(), {"--peer-port", std::to_string(peer_port)});
      if (!has(args, "--no-discovery")) args.push_back("--no-discovery");
      agent = std::make_unique<AgentProcess>(args, env, out);
      ASSERT_TRUE(agent->wait_for_err("peer channel on 0.0.0.0:" + std::to_string(peer_port) + "\n"))
          << agent->err();
      ASSERT_TRUE(agent->wait_for_handler(SIGINT)) << agent->err();
      continue;
    }
    if (starts(args, "agent", "status") && agent && !has(args, "--port"))
      args.insert(args.end(), {"--port", std::to_string(port)});

    AgentProcess command(args, env, out);
    const std::optional<int> status = command.wait_exit(std::chrono::seconds(60));
    EXPECT_EQ(status, std::optional<int>(0)) << "stdout:\n" << command.out() << "stderr:\n" << command.err();
  }

  if (agent) {
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait_exit(), std::optional<int>(0)) << agent->err();
  }
}

}  // namespace
