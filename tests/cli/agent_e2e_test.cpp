// `agent token` through the built executable; `agent status` on a host whose open ports the
// test chooses, and once through the executable against a socket of the test's own.

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/commands/agent.hpp"
#include "core/config.hpp"
#include "cli/service/plan.hpp"
#include "support/fake_host.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::FakeHost;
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

struct StatusRun {
  FakeHost host;
  std::string error;
  // Runs `agent status --port {port}` with these ports open and, when asked, this user's
  // service unit in place.
  StatusRun(std::uint16_t port, std::set<std::uint16_t> open, bool installed) {
    host.environment.set("HOME", "/home/u");
    host.open_ports = std::move(open);
    if (installed) {
      auto unit = service::plan::ServicePlan::for_host("/home/u", 0).unit_path;
      EXPECT_TRUE(host.files().write_atomic(unit, "[Unit]\n").ok());
    }
    commands::Context ctx{host, config::config_dir(host.env())};
    auto r = commands::agent::status(ctx, args::AgentStatusArgs{port});
    error = r ? "ok" : r.error().alternate();
  }
};

TEST(AgentStatus, NoAgentGivesTheHintsForItsPort) {
  struct Case {
    std::uint16_t port;
    bool installed;
    std::string hints;
  };
  const Case cases[] = {
      {34333, false,
       "if you installed it on another port, check that one:\n"
       "  corvanectl agent status --port <PORT>\n"
       "no service is installed on this machine.\n"
       "  Install and start one with:  corvanectl agent install\n"
       "or run it in this terminal, for as long as it stays open:\n"
       "  corvanectl agent run\n"},
      {34333, true,
       "if you installed it on another port, check that one:\n"
       "  corvanectl agent status --port <PORT>\n"
       "a service IS installed here but nothing is listening.\n"
       "  Start it with:  corvanectl agent install\n"
       "or run it in this terminal, for as long as it stays open:\n"
       "  corvanectl agent run\n"},
      {9000, false,
       "no service is installed on this machine.\n"
       "  Install and start one with:  corvanectl agent install --port 9000\n"
       "or run it in this terminal, for as long as it stays open:\n"
       "  corvanectl agent run --port 9000\n"},
      {9000, true,
       "a service IS installed here but nothing is listening.\n"
       "  Start it with:  corvanectl agent install --port 9000\n"
       "or run it in this terminal, for as long as it stays open:\n"
       "  corvanectl agent run --port 9000\n"},
  };
  for (const Case& c : cases) {
    // Something on the peer port alone is no agent.
    StatusRun run(c.port, {34334}, c.installed);
    EXPECT_EQ(run.host.out_text,
              fmt::format("agent: not running on 127.0.0.1:{} (Connection refused (os error 111))\n", c.port) + c.hints);
    EXPECT_EQ(run.error, fmt::format("no agent is listening on 127.0.0.1:{}", c.port));
    EXPECT_EQ(run.host.err_text, "");
  }
}

TEST(AgentStatus, ARunningAgentIsReportedWithThePeerChannelOnItsStandardPort) {
  StatusRun both(9000, {9000, 34334}, false);
  EXPECT_EQ(both.host.out_text, "agent: running (listening on 127.0.0.1:9000)\npeer channel: accepting on 34334\n");
  EXPECT_EQ(both.error, "ok");

  // An agent given another peer port still reads as not listening on the standard one.
  StatusRun other(34333, {34333, 34335}, true);
  EXPECT_EQ(other.host.out_text,
            "agent: running (listening on 127.0.0.1:34333)\n"
            "peer channel: NOT listening on 34334\n"
            "  Other machines cannot join or reach this one. The agent itself is\n"
            "  fine — this is a second listener, and it retries, so the usual\n"
            "  cause is that something else still holds the port.\n"
            "  See why with the agent's log; it names the reason once.\n");
  EXPECT_EQ(other.error, "ok");
}

TEST(AgentStatus, ThroughTheExecutable) {
  TempDir t;
  std::uint16_t port = free_port();
  auto none = run_corvanectl(fmt::format("agent status --port {}", port), env(t));
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.starts_with(
      fmt::format("agent: not running on 127.0.0.1:{} (Connection refused (os error 111))\nno service is installed", port)))
      << none.out;
  EXPECT_EQ(none.err, fmt::format("error: no agent is listening on 127.0.0.1:{}\n", port));

  // A listening socket stands in for the agent; the peer port is whatever this machine has.
  Listener browser;
  auto r = run_corvanectl(fmt::format("agent status --port {}", browser.port()), env(t));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(fmt::format("agent: running (listening on 127.0.0.1:{})\npeer channel: ", browser.port())))
      << r.out;
  EXPECT_NE(r.out.find(" on 34334\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
