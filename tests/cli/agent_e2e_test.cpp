// `agent token` and `agent status` through the built executable, and the status report's
// lines with the peer port pointed at a socket of the test's own.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/commands/agent.hpp"
#include "cli/service/plan.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::free_port;
using testsupport::Listener;
using testsupport::read_file;
using testsupport::run_corvanectl;
using testsupport::TempDir;
using testsupport::write_file;

std::string env(const TempDir& t) {
  return fmt::format("CORVANECTL_CONFIG_DIR='{}' HOME='{}' XDG_CONFIG_HOME= ", (t / "conf").string(),
                     (t / "home").string());
}

TEST(AgentToken, PrintsTheSameTokenUntilRotated) {
  TempDir t;
  auto first = run_corvanectl("agent token", env(t));
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.out.size(), 65u);
  EXPECT_EQ(first.out.back(), '\n');
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(read_file(t / "conf" / "browser.token") + "\n", first.out);

  auto second = run_corvanectl("agent token", env(t));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);

  auto rotated = run_corvanectl("agent token --rotate", env(t));
  EXPECT_EQ(rotated.status, 0);
  EXPECT_EQ(rotated.out.size(), 65u);
  EXPECT_NE(rotated.out, first.out);
  EXPECT_EQ(rotated.err, "token rotated — any browser already paired must be given the new one\n");
  EXPECT_EQ(run_corvanectl("agent token", env(t)).out, rotated.out);
}

TEST(AgentToken, ATokenOthersCanReadIsRefusedUntilRotated) {
  TempDir t;
  stdfs::path file = t / "conf" / "browser.token";
  write_file(file, std::string(64, 'a'));
  chmod(file.c_str(), 0640);
  auto refused = run_corvanectl("agent token", env(t));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: " + file.string() +
                             " is readable by other accounts (mode 640). Another user on this machine may already "
                             "have it; rotate it with `corvanectl agent token --rotate`.\n");

  auto rotated = run_corvanectl("agent token --rotate", env(t));
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  auto after = run_corvanectl("agent token", env(t));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, rotated.out);
}

TEST(AgentStatus, NoAgentGivesTheHintsForItsPort) {
  TempDir t;
  std::uint16_t port = free_port();
  auto r = run_corvanectl(fmt::format("agent status --port {}", port), env(t));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, fmt::format("agent: not running on 127.0.0.1:{0} (Connection refused (os error 111))\n"
                               "no service is installed on this machine.\n"
                               "  Install and start one with:  corvanectl agent install --port {0}\n"
                               "or run it in this terminal, for as long as it stays open:\n"
                               "  corvanectl agent run --port {0}\n",
                               port));
  EXPECT_EQ(r.err, fmt::format("error: no agent is listening on 127.0.0.1:{}\n", port));

  // With this user's unit file in place the hint says to start it.
  stdfs::path unit = service::plan::ServicePlan::for_host(t / "home", getuid()).unit_path;
  write_file(unit, "[Unit]\n");
  auto installed = run_corvanectl(fmt::format("agent status --port {}", port), env(t));
  EXPECT_EQ(installed.status, 1);
  EXPECT_NE(installed.out.find(fmt::format("a service IS installed here but nothing is listening.\n"
                                           "  Start it with:  corvanectl agent install --port {}\n",
                                           port)),
            std::string::npos)
      << installed.out;
}

TEST(AgentStatus, HintsOnTheStandardPortNameNoPort) {
  EXPECT_EQ(commands::agent::not_running_hints(34333, false),
            "if you installed it on another port, check that one:\n"
            "  corvanectl agent status --port <PORT>\n"
            "no service is installed on this machine.\n"
            "  Install and start one with:  corvanectl agent install\n"
            "or run it in this terminal, for as long as it stays open:\n"
            "  corvanectl agent run\n");
  EXPECT_EQ(commands::agent::not_running_hints(34333, true),
            "if you installed it on another port, check that one:\n"
            "  corvanectl agent status --port <PORT>\n"
            "a service IS installed here but nothing is listening.\n"
            "  Start it with:  corvanectl agent install\n"
            "or run it in this terminal, for as long as it stays open:\n"
            "  corvanectl agent run\n");
}

std::string status_report(std::uint16_t port, std::uint16_t peer_port, bool* ok) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  commands::agent::StatusProbes probes;
  probes.peer_port = peer_port;
  auto r = commands::agent::status(args::AgentStatusArgs{port}, probes, out);
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  *ok = r.ok();
  return text;
}

TEST(AgentStatus, ARunningAgentIsReportedWithItsPeerChannel) {
  Listener browser;
  Listener peer;
  bool ok = false;
  EXPECT_EQ(status_report(browser.port(), peer.port(), &ok),
            fmt::format("agent: running (listening on 127.0.0.1:{})\npeer channel: accepting on {}\n", browser.port(),
                        peer.port()));
  EXPECT_TRUE(ok);

  std::uint16_t no_peer = free_port();
  EXPECT_EQ(status_report(browser.port(), no_peer, &ok),
            fmt::format("agent: running (listening on 127.0.0.1:{})\n"
                        "peer channel: NOT listening on {}\n"
                        "  Other machines cannot join or reach this one. The agent itself is\n"
                        "  fine — this is a second listener, and it retries, so the usual\n"
                        "  cause is that something else still holds the port.\n"
                        "  See why with the agent's log; it names the reason once.\n",
                        browser.port(), no_peer));
  EXPECT_TRUE(ok);

  // Through the executable the peer port is always the standard one, whatever listens.
  TempDir t;
  auto r = run_corvanectl(fmt::format("agent status --port {}", browser.port()), env(t));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(fmt::format("agent: running (listening on 127.0.0.1:{})\npeer channel: ", browser.port())))
      << r.out;
  EXPECT_NE(r.out.find(" on 34334\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
