// `agent token` through the built executable; `agent status` on a host whose open ports the
// test chooses, and once through the executable against a socket of the test's own.

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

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

// Shell assignments to put before a command, hence the trailing space. Config and home both lie in
// the scratch directory, so a test does not touch the account's own token, and XDG_CONFIG_HOME is
// emptied so that a value from the caller's environment does not come through.
std::string env(const TempDir& t) {
  return fmt::format("CORVANECTL_CONFIG_DIR='{}' HOME='{}' XDG_CONFIG_HOME= ", (t / "conf").string(),
                     (t / "home").string());
}

TEST(AgentToken, PrintsTheSameTokenUntilRotated) {
  TempDir t;
  auto first = run_corvanectl("agent token", env(t));
  ASSERT_EQ(first.status, 0) << first.err;
  // 64 characters of token and the newline.
  ASSERT_EQ(first.out.size(), 65u);
  EXPECT_EQ(first.out.back(), '\n');
  EXPECT_EQ(first.err, "");
  // The file holds the token without a newline, so one is added before the two are compared.
  EXPECT_EQ(read_file(t / "conf" / "browser.token") + "\n", first.out);

  auto second = run_corvanectl("agent token", env(t));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, first.out);

  auto rotated = run_corvanectl("agent token --rotate", env(t));
  EXPECT_EQ(rotated.status, 0);
  EXPECT_EQ(rotated.out.size(), 65u);
  EXPECT_NE(rotated.out, first.out);
  // The notice goes to standard error, which leaves the token alone on standard output for a
  // script to read.
  EXPECT_EQ(rotated.err, "token rotated — any browser already paired must be given the new one\n");
  // A plain run afterwards must give the new token, which shows that rotating stored it and did
  // not just print it.
  EXPECT_EQ(run_corvanectl("agent token", env(t)).out, rotated.out);
}

TEST(AgentToken, ATokenOthersCanReadIsRefusedUntilRotated) {
  TempDir t;
  stdfs::path file = t / "conf" / "browser.token";
  write_file(file, std::string(64, 'a'));
  // The mode is set after writing because chmod is not subject to the umask. Read permission for
  // the group alone is enough for the refusal.
  chmod(file.c_str(), 0640);
  auto refused = run_corvanectl("agent token", env(t));
  EXPECT_EQ(refused.status, 1);
  // A refused token must not be printed, or a script that ignores the status would go on using it.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: " + file.string() +
                             " is readable by other accounts (mode 640). Another user on this machine may already "
                             "have it; rotate it with `corvanectl agent token --rotate`.\n");

  auto rotated = run_corvanectl("agent token --rotate", env(t));
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  // Rotating has to leave a file with a private mode as well as a new token; with the old mode
  // still in place this run would be refused again.
  auto after = run_corvanectl("agent token", env(t));
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, rotated.out);
}

// One run of the status command inside the test process, on a fake host. The constructor does all
// the work, so a test builds one and then reads the captured output and the error.
struct StatusRun {
  FakeHost host;
  // "ok" after success, otherwise the whole chain of causes on one line, so one comparison covers
  // both outcomes.
  std::string error;
  // Runs `agent status --port {port}` with these ports open and, when asked, this user's
  // service unit in place, these processes running.
  StatusRun(std::uint16_t port, std::set<std::uint16_t> open, bool installed,
            std::vector<std::vector<std::string>> running = {}) {
    host.environment.set("HOME", "/home/u");
    host.open_ports = std::move(open);
    host.running = std::move(running);
    if (installed) {
      // The plan is asked for the path, with the same home directory as HOME above. The two must
      // agree, or the command would look for the unit elsewhere and report that no service is
      // installed.
      auto unit = service::plan::ServicePlan::for_host("/home/u", 0).unit_path;
      EXPECT_TRUE(host.files().write_atomic(unit, "[Unit]\n").ok());
    }
    // The config directory is worked out from the environment, so this has to come after HOME is
    // set.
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
  // Port 34333 is what the commands use when no port is given, so its hints leave out --port and
  // first suggest that the agent may be on another one. For 9000 that suggestion is dropped and
  // each command repeats the port, so that it can be copied as it stands. Whether a service is
  // installed changes only the paragraph about the service.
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
    // The hints are ordinary output and the error is returned to the caller, so the command itself
    // writes nothing to standard error.
    EXPECT_EQ(run.host.err_text, "");
  }
}

TEST(AgentStatus, ARunningAgentIsReportedWithThePeerChannelOnItsStandardPort) {
  // The browser port is the one asked for, but the peer channel is looked for on 34334 whatever
  // that port is.
  StatusRun both(9000, {9000, 34334}, false);
  EXPECT_EQ(both.host.out_text, "agent: running (listening on 127.0.0.1:9000)\npeer channel: accepting on 34334\n");
  EXPECT_EQ(both.error, "ok");

}

// Nothing answers on the standard peer port. Only an agent seen started on the standard port
// is kept off it (something else holds it); one seen started on a port of its own is no
// conflict and is not said to be unreachable; one not seen might be either, and the text says
// both, with where to look.
TEST(AgentStatus, NothingOnTheStandardPeerPortIsAConflictOnlyForAnAgentStartedThere) {
  const std::string running = "agent: running (listening on 127.0.0.1:34333)\n";
  const std::string conflict =
      "  Other machines cannot join or reach this one. The agent itself is\n"
      "  fine — this is a second listener, and it retries, so the usual\n"
      "  cause is that something else still holds the port.\n"
      "  See why with the agent's log; it names the reason once.\n";
  const std::string kept_off = running + "peer channel: NOT listening on 34334\n" + conflict;
  // The port in this text comes from the agent's command line, not from a probe.
  const std::string own_port = running +
                               "peer channel: not on 34334 — the agent was started with --peer-port 40124\n"
                               "  This check probes 34334 only, not the agent's own port. Its start-up\n"
                               "  line names the port the peer channel listens on.\n";
  // With no single answer from the process list, this text gives the harmless reason first and
  // then the same conflict advice as above.
  const std::string unseen = running +
                             "peer channel: NOT listening on 34334\n"
                             "  An agent started with --peer-port listens on that port instead,\n"
                             "  which this check does not see: its start-up line names the port.\n"
                             "  Otherwise:\n" +
                             conflict;
  using Lines = std::vector<std::vector<std::string>>;
  // An unrelated process, listed first in some cases so that the search has to pass over it to
  // find the agent.
  const std::vector<std::string> shell{"/bin/sh"};
  struct Case {
    const char* what;
    Lines running;
    std::string said;
  };
  // An agent counts only if its browser port is the one being checked, and no --port means 34333.
  // That rules out the one on 9000 and the one with --no-browser, though both name a peer port.
  // Two agents that match but give different peer ports settle nothing, so they count as unseen
  // too. A flag may be written with a space or with =.
  const Case cases[] = {
      {"started on the standard port", {shell, {"corvanectl", "agent", "run"}}, kept_off},
      {"given the standard port", {{"/usr/bin/corvanectl", "agent", "run", "--peer-port", "34334"}}, kept_off},
      {"on a port of its own", {shell, {"corvanectl", "agent", "run", "--peer-port", "40124"}}, own_port},
      {"on a port of its own, written with =", {{"corvanectl", "agent", "run", "--port=34333", "--peer-port=40124"}}, own_port},
      {"nothing seen", {shell}, unseen},
      {"only another browser port's agent", {{"corvanectl", "agent", "run", "--port", "9000", "--peer-port", "40124"}}, unseen},
      {"an agent without a browser port", {{"corvanectl", "agent", "run", "--no-browser", "--peer-port", "40124"}}, unseen},
      {"two that disagree", {{"corvanectl", "agent", "run"}, {"corvanectl", "agent", "run", "--peer-port", "40124"}}, unseen},
      {"a command naming the flag elsewhere", {{"corvanectl", "peer", "list", "--peer-port", "40124"}}, unseen},
  };
  for (const Case& c : cases) {
    // 40124 is open in each case and 34334 is not, so the texts cannot come from finding the
    // agent's own peer port open.
    StatusRun run(34333, {34333, 40124}, true, c.running);
    EXPECT_EQ(run.host.out_text, c.said) << c.what;
    // A peer channel that is not found is reported but is no failure: the command succeeds as long
    // as the browser port answers.
    EXPECT_EQ(run.error, "ok") << c.what;
  }
}

TEST(AgentStatus, ThroughTheExecutable) {
  TempDir t;
  std::uint16_t port = free_port();
  auto none = run_corvanectl(fmt::format("agent status --port {}", port), env(t));
  EXPECT_EQ(none.status, 1);
  // The scratch home has no service unit, so that paragraph follows directly. Only the start is
  // compared, since the table above pins the full hints.
  EXPECT_TRUE(none.out.starts_with(
      fmt::format("agent: not running on 127.0.0.1:{} (Connection refused (os error 111))\nno service is installed", port)))
      << none.out;
  // The returned error becomes one line on standard error and exit status 1.
  EXPECT_EQ(none.err, fmt::format("error: no agent is listening on 127.0.0.1:{}\n", port));

  // A listening socket stands in for the agent; the peer port is whatever this machine has.
  Listener browser;
  auto r = run_corvanectl(fmt::format("agent status --port {}", browser.port()), env(t));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(fmt::format("agent: running (listening on 127.0.0.1:{})\npeer channel: ", browser.port())))
      << r.out;
  // "accepting on 34334" and "NOT listening on 34334" both end this way, so the check holds
  // whether or not something on this machine has the port.
  EXPECT_NE(r.out.find(" on 34334\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
