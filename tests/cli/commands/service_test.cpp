/*
 * Drives the install and removal of the agent's user service at three depths: the plan and report
 * functions against an in-memory file system and a scripted runner, the commands inside this
 * process with shell scripts in place of the service manager, and the built executable with the
 * same scripts. The order of effects is part of what is held: the unit file is written first, then
 * come reload, enable, restart, linger and the running check. In-process tests set HOME, PATH and
 * the config directory before they build a Here, because it captures the environment when it is
 * constructed.
 */
#include "cli/commands/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/ports.hpp"
#include "support/child.hpp"
#include "support/fake_fs.hpp"
#include "support/fake_host.hpp"
#include "support/fake_process.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using commands::service::ApplyOutcome;
using InstallOptions = args::AgentInstallArgs;
using service::plan::Argv;
using service::plan::ServiceCommand;
using service::plan::ServiceKind;
using testsupport::EnvVar;
using testsupport::Listener;
using testsupport::MemoryFileSystem;
using testsupport::ScriptedRunner;
using testsupport::TempDir;

const stdfs::path kHome = "/home/u";
const stdfs::path kUnit = "/home/u/.config/systemd/user/corvanectl-agent.service";
// These are whole argument lists, compared element by element: a reordered or added flag counts as
// a different command, both when calls are checked and when a reply is scripted for one of them.
const Argv kReload = {"systemctl", "--user", "daemon-reload"};
const Argv kEnable = {"systemctl", "--user", "enable", "--now", "corvanectl-agent.service"};
const Argv kRestart = {"systemctl", "--user", "restart", "corvanectl-agent.service"};
const Argv kLinger = {"loginctl", "enable-linger"};
const Argv kDisable = {"systemctl", "--user", "disable", "--now", "corvanectl-agent.service"};

// Sets just the program and the port. The fields left alone must add no flags to the unit, which
// the exact ExecStart line in the first test depends on.
ServiceCommand command() {
  ServiceCommand c;
  c.program = "/opt/corvanectl";
  c.port = 34333;
  return c;
}

TEST(ApplyPlan, WritesTheUnitRunsTheStepsAndChecks) {
  MemoryFileSystem fs;
  ScriptedRunner runner;
  // Answers every command that has no reply of its own, so a test scripts just the step it wants
  // to go wrong.
  runner.otherwise(ScriptedRunner::ok());
  auto outcome = commands::service::apply_plan(fs, runner, command(), kHome, 1000);
  ASSERT_TRUE(outcome.ok()) << outcome.error().alternate();
  EXPECT_TRUE(outcome->running);
  EXPECT_TRUE(outcome->notes.empty());
  EXPECT_EQ(outcome->unit_path, kUnit);
  EXPECT_EQ(outcome->kind, ServiceKind::Systemd);
  ASSERT_TRUE(fs.get(kUnit).has_value());
  // The newline at the end of the searched text matters: it shows that nothing follows the port on
  // the ExecStart line.
  EXPECT_NE(fs.get(kUnit)->find("ExecStart=/opt/corvanectl agent run --port 34333\n"), std::string::npos);
  auto calls = runner.argvs();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], kReload);
  EXPECT_EQ(calls[1], kEnable);
  EXPECT_EQ(calls[2], kRestart);
  EXPECT_EQ(calls[3], kLinger);
  // The running check is a shell script. Only its program is held here, so the script's text can
  // change without touching this test.
  EXPECT_EQ(calls[4][0], "sh");
}

TEST(ApplyPlan, StartFailuresEndTheApply) {
  {
    MemoryFileSystem fs;
    ScriptedRunner runner;
    runner.otherwise(ScriptedRunner::ok());
    // The reply puts noise around the message on purpose. The first line is empty, the second
    // holds just spaces and a carriage return, and the third is trimmed to "Failed to connect to
    // bus: No medium found". Standard output is ignored because standard error had something to
    // say.
    runner.on(kEnable, ScriptedRunner::Reply{1, "unused\n", "\n  \r\n  Failed to connect to bus: No medium found\r\nmore\n"});
    auto r = commands::service::apply_plan(fs, runner, command(), kHome, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(),
              "`systemctl --user enable --now corvanectl-agent.service` failed: Failed to connect to bus: No medium "
              "found");
    // The two calls are the reload and the failed enable; restart, linger and the check are not
    // tried after it.
    EXPECT_EQ(runner.calls().size(), 2u);
  }
  {
    MemoryFileSystem fs;
    ScriptedRunner runner;
    runner.on_program("systemctl", ScriptedRunner::not_found());
    auto r = commands::service::apply_plan(fs, runner, command(), kHome, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to run `systemctl`");
    // The reload is the first systemctl call, so it is the one that could not run. The unit was
    // written before it and stays on disk: a failed start does not undo the write.
    EXPECT_TRUE(fs.get(kUnit).has_value());
  }
  {
    MemoryFileSystem fs;
    fs.fail_on(kUnit, "could not write " + kUnit.string());
    ScriptedRunner runner;
    runner.otherwise(ScriptedRunner::ok());
    auto r = commands::service::apply_plan(fs, runner, command(), kHome, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "could not write " + kUnit.string());
    // With no unit on disk there is nothing to load, so a failed write must end the apply before
    // the first command.
    EXPECT_TRUE(runner.calls().empty());
  }
}

// Draws the line between what fails an apply and what is merely reported. Reload and enable errors
// end it, as the test above shows, while a linger error becomes a note and a failed check sets
// running to false; both leave the outcome ok.
TEST(ApplyPlan, LingerFailuresBecomeNotesAndAFailedCheckIsNotRunning) {
  MemoryFileSystem fs;
  ScriptedRunner runner;
  runner.otherwise(ScriptedRunner::ok());
  runner.on(kLinger, ScriptedRunner::exit(1, "Could not enable linger: Access denied\n"));
  runner.on_program("sh", ScriptedRunner::exit(1));
  auto outcome = commands::service::apply_plan(fs, runner, command(), kHome, 1000);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->running);
  EXPECT_EQ(outcome->notes, std::vector<std::string>{"loginctl enable-linger: Could not enable linger: Access denied"});

  ScriptedRunner missing;
  missing.otherwise(ScriptedRunner::ok());
  missing.on_program("loginctl", ScriptedRunner::not_found());
  // A check that cannot be started counts as not running, the same as one that exits with 1. It
  // adds no note, which is why exactly one note is expected below.
  missing.on_program("sh", ScriptedRunner::not_found());
  auto second = commands::service::apply_plan(fs, missing, command(), kHome, 1000);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->running);
  ASSERT_EQ(second->notes.size(), 1u);
  // Only the start of the note is compared, up to the colon before the cause, so the wording of
  // the cause is left free.
  EXPECT_EQ(second->notes[0].rfind("loginctl enable-linger: failed to run `loginctl`: ", 0), 0u) << second->notes[0];
}

TEST(RemoveService, StopsDeletesReloadsAndCanRunTwice) {
  MemoryFileSystem fs;
  fs.put(kUnit, "unit");
  ScriptedRunner runner;
  // Every command exits with 5, yet removal succeeds: the exit codes of disable and reload are not
  // taken as errors. That is what lets a service that is already gone be removed again.
  runner.otherwise(ScriptedRunner::exit(5, "whatever"));
  // The second round finds no unit file. It must still run both commands and return the same path,
  // so removal can be repeated without an error.
  for (int i = 0; i < 2; ++i) {
    auto removed = commands::service::remove_service(fs, runner, kHome, 1000);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, kUnit);
  }
  EXPECT_FALSE(fs.get(kUnit).has_value());
  EXPECT_EQ(runner.argvs(), (std::vector<Argv>{kDisable, kReload, kDisable, kReload}));

  // A directory at the unit's path cannot be removed as a file. Unlike a failing command, this is
  // an error, since the unit would still be in place.
  fs.add_dir(kUnit);
  auto blocked = commands::service::remove_service(fs, runner, kHome, 1000);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "could not remove " + kUnit.string());
}

TEST(InstalledUnitPath, AsksTheExistenceTest) {
  stdfs::path asked;
  // The lambda records the path it was asked about, which shows that the answer comes from the
  // caller's test and not from the real disk.
  auto yes = commands::service::installed_unit_path([&](const stdfs::path& p) { asked = p; return true; }, kHome, 0);
  EXPECT_EQ(yes, kUnit);
  EXPECT_EQ(asked, kUnit);
  EXPECT_EQ(commands::service::installed_unit_path([](const stdfs::path&) { return false; }, kHome, 0), std::nullopt);
  TempDir t;
  EXPECT_EQ(commands::service::owner_uid(t.path()), getuid());
  // A path that cannot be examined gives 0, which is also root's uid, so the result alone does not
  // tell the two apart.
  EXPECT_EQ(commands::service::owner_uid(t / "missing"), 0u);
}

// The rule is the first line with visible text, trimmed, from standard error, then from standard
// output, then the words "no output". In the second case the error text splits into lines of
// nothing but whitespace, so the search moves on and " first out \r" becomes "first out".
TEST(FirstOutputLine, PrefersStandardError) {
  struct Case {
    const char* err;
    const char* out;
    const char* want;
  } cases[] = {
      {"  boom  \nsecond", "out", "boom"},
      {"\n \r\n\t\n", " first out \r\nx", "first out"},
      {"", "", "no output"},
      {" \n", "\n\n", "no output"},
      {"last line without feed", "", "last line without feed"},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::service::first_output_line(c.err, c.out), c.want) << c.err;
}

TEST(InstallReport, RunningAndNotRunning) {
  ApplyOutcome ok{kUnit, {}, true, ServiceKind::Systemd};
  InstallOptions options;
  // Default options print port 34333 and no mode line. With running true, the part about the log
  // is left out as well.
  EXPECT_EQ(commands::service::install_report(ok, options, std::nullopt, kHome),
            "agent installed and started\n"
            "  unit: /home/u/.config/systemd/user/corvanectl-agent.service\n"
            "  port: 34333\n"
            "\n"
            "Pair your browser with: corvanectl agent token\n");

  ApplyOutcome down{kUnit, {"loginctl enable-linger: denied", "other: x"}, false, ServiceKind::Systemd};
  options.client = true;
  options.port = 4000;
  // Without an explanation the report says that it could not see why. The advice about lingering
  // is printed once, after the last note, even though the linger note is the first of the two.
  EXPECT_EQ(commands::service::install_report(down, options, std::nullopt, kHome),
            "agent installed, but it is NOT running\n"
            "  the unit is enabled and the supervisor accepted it, so this is\n"
            "  the agent exiting at startup.\n"
            "  This installer could not see why from here \u2014 the log can:\n"
            "  See the log with:\n"
            "    journalctl --user -u corvanectl-agent -n 50\n"
            "  unit: /home/u/.config/systemd/user/corvanectl-agent.service\n"
            "  port: 4000\n"
            "  mode: control only \u2014 it will not run a model here\n"
            "  note: loginctl enable-linger: denied\n"
            "  note: other: x\n"
            "        without lingering the agent stops when you log out. Run\n"
            "        `sudo loginctl enable-linger $USER` to keep it up on a headless machine.\n"
            "\n"
            "Pair your browser with: corvanectl agent token\n");

  ApplyOutcome mac{"/Users/u/p.plist", {}, false, ServiceKind::Launchd};
  // An explanation takes the place of the "could not see why" line, and each of its lines gets the
  // two-space indent. The kind picks the log command: journalctl for systemd, tail for launchd and
  // Get-Content for a scheduled task.
  std::string report = commands::service::install_report(mac, InstallOptions{}, "line one\nline two", "/Users/u");
  EXPECT_NE(report.find("  the agent exiting at startup.\n  line one\n  line two\n  See the log with:\n"
                        "    tail -n 50 ~/Library/Logs/corvanectl-agent.log\n"),
            std::string::npos)
      << report;

  ApplyOutcome win{"C:/Users/o'n/AppData/Local/corvanectl/corvanectl-agent.xml", {}, false, ServiceKind::ScheduledTask};
  report = commands::service::install_report(win, InstallOptions{}, std::nullopt, "C:/Users/o'n");
  EXPECT_NE(report.find("    Get-Content -Tail 50 'C:/Users/o'n/AppData/Local/corvanectl/corvanectl-agent.log'\n"),
            std::string::npos)
      << report;

  EXPECT_EQ(commands::service::uninstall_report(kUnit),
            "agent service removed (/home/u/.config/systemd/user/corvanectl-agent.service)\n"
            "the binary and your pairings are untouched; `corvanectl agent run` still works\n");
}

// This machine, with the environment as the test has just set it.
struct Here {
  // Must stay declared before ctx: members are initialised in declaration order, and ctx is built
  // from host and its environment. Each test call makes a new Here, so it sees variables set since
  // the last one.
  io::context::StdHostContext host{io::env::Environment::capture()};
  commands::Context ctx{host, config::config_dir(host.env())};
};

TEST(NotRunningExplanation, ConfigDirectoryFirstThenThePort) {
  TempDir t;
  stdfs::create_directory(t / "state");
  EnvVar dir("CORVANECTL_CONFIG_DIR", (t / "state").c_str());
  // Kept outside the block so that the last check can use the same port once the listener has been
  // destroyed and nothing answers there.
  std::uint16_t closed_port;
  {
    Listener l;
    closed_port = l.port();
    auto busy = commands::service::not_running_explanation(Here().ctx, l.port());
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(*busy, "Something is already listening on " + std::to_string(l.port()) +
                         ", so the agent cannot bind it.\n"
                         "             The usual cause is an agent started by hand in another terminal.\n"
                         "             Stop it, or install on a different port with `--port`.");

    // Giving a directory to another user needs root, so this part runs only then. Both causes hold
    // at once here, a foreign owner and a busy port, and the directory has to be the one named.
    if (geteuid() == 0) {
      ASSERT_EQ(chown((t / "state").c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
      auto owned = commands::service::not_running_explanation(Here().ctx, l.port());
      ASSERT_TRUE(owned.has_value());
      EXPECT_EQ(owned->rfind("The reason is this node's config directory:\n" + (t / "state").string() +
                                 " is owned by uid 65534",
                             0),
                0u)
          << *owned;
      // Without giving the directory back, the final check would report its owner and not the
      // absence of a cause.
      ASSERT_EQ(chown((t / "state").c_str(), 0, 0), 0);
    }
  }
  EXPECT_EQ(commands::service::not_running_explanation(Here().ctx, closed_port), std::nullopt);
}

// Fakes of the service manager's programs that log every call, and a `sleep` that does not.
void write_fakes(const stdfs::path& bin) {
  // The service manager is called with --user first, so the subcommand is the second argument.
  // FAKE_ACTIVE sets the exit code of is-active alone and counts as 0, meaning active, when unset.
  // The call is logged before any exit, so failing calls appear in the log too.
  testsupport::write_file(bin / "systemctl",
                          "#!/bin/sh\n"
                          "echo \"systemctl $*\" >> \"$FAKE_LOG\"\n"
                          "if [ \"$2\" = is-active ]; then exit \"${FAKE_ACTIVE:-0}\"; fi\n"
                          "exit 0\n",
                          true);
  testsupport::write_file(bin / "loginctl",
                          "#!/bin/sh\n"
                          "echo \"loginctl $*\" >> \"$FAKE_LOG\"\n"
                          "if [ -n \"$FAKE_LINGER_FAILS\" ]; then echo 'Could not enable linger: Access denied' >&2; "
                          "exit 1; fi\n",
                          true);
  // The running check can pause between its questions; a sleep that returns at once keeps the
  // tests from waiting for real.
  testsupport::write_file(bin / "sleep", "#!/bin/sh\nexit 0\n", true);
}

// Runs f with standard output sent to a file; returns what it printed.
template <class F>
std::string capture_stdout(const stdfs::path& file, F&& f) {
  // Text already buffered by the test runner has to leave before descriptor 1 is switched, or it
  // would end up in the captured file. The switch is made on the descriptor, so output from child
  // processes is captured as well.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  f();
  // What f printed may still be in the buffer. It has to be flushed while descriptor 1 points at
  // the file, or it would go to the restored output and be missing from the result.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return testsupport::read_file(file);
}

TEST(InstallCommand, InstallsWithTheRealRunnerAndRemovesAgain) {
  TempDir t;
  write_fakes(t / "bin");
  testsupport::PathPrefix path(t / "bin");
  stdfs::create_directories(t / "home");
  // The space in "my state" is deliberate: the unit must quote that path in ExecStart or it would
  // be split into two arguments. The linger fake is told to fail, so the install has to succeed
  // with a note.
  EnvVar home("HOME", (t / "home").c_str()), log("FAKE_LOG", (t / "calls").c_str()),
      dir("CORVANECTL_CONFIG_DIR", (t / "my state").c_str()), linger("FAKE_LINGER_FAILS", "1");

  InstallOptions options;
  options.port = 34999;
  options.client = true;
  options.no_browser = true;
  base::Status status;
  std::string printed = capture_stdout(t / "out", [&] { status = commands::service::install(Here().ctx, options); });
  ASSERT_TRUE(status.ok()) << status.error().alternate();

  stdfs::path unit = t / "home" / ".config/systemd/user/corvanectl-agent.service";
  std::string text = testsupport::read_file(unit);
  // The install runs inside this test program, so the unit names the test's own executable, read
  // from /proc.
  std::string self = stdfs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.find("ExecStart=" + self + " --config-dir \"" + (t / "my state").string() +
                      "\" agent run --port 34999 --client --no-browser\n"),
            std::string::npos)
      << text;
  // The running check asks is-active twice even when the first answer is yes, so a single good
  // answer is not enough to call the agent started.
  EXPECT_EQ(testsupport::read_file(t / "calls"),
            "systemctl --user daemon-reload\n"
            "systemctl --user enable --now corvanectl-agent.service\n"
            "systemctl --user restart corvanectl-agent.service\n"
            "loginctl enable-linger\n"
            "systemctl --user is-active --quiet corvanectl-agent.service\n"
            "systemctl --user is-active --quiet corvanectl-agent.service\n");
  EXPECT_EQ(printed,
            "agent installed and started\n"
            "  unit: " + unit.string() + "\n"
            "  port: 34999\n"
            "  mode: control only \u2014 it will not run a model here\n"
            "  note: loginctl enable-linger: Could not enable linger: Access denied\n"
            "        without lingering the agent stops when you log out. Run\n"
            "        `sudo loginctl enable-linger $USER` to keep it up on a headless machine.\n"
            "\n"
            "Pair your browser with: corvanectl agent token\n");

  // The fakes append to the log, so it is cleared to leave only the calls made by the two
  // uninstalls.
  stdfs::remove(t / "calls");
  for (int i = 0; i < 2; ++i) {
    printed = capture_stdout(t / "out", [&] { status = commands::service::uninstall(Here().ctx); });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(printed, "agent service removed (" + unit.string() +
                           ")\nthe binary and your pairings are untouched; `corvanectl agent run` still works\n");
  }
  EXPECT_FALSE(stdfs::exists(unit));
  EXPECT_EQ(testsupport::read_file(t / "calls"),
            "systemctl --user disable --now corvanectl-agent.service\n"
            "systemctl --user daemon-reload\n"
            "systemctl --user disable --now corvanectl-agent.service\n"
            "systemctl --user daemon-reload\n");
}

TEST(InstallCommand, AnAgentThatDoesNotComeUpIsExplained) {
  TempDir t;
  write_fakes(t / "bin");
  testsupport::PathPrefix path(t / "bin");
  stdfs::create_directories(t / "home");
  stdfs::create_directories(t / "state");
  // Holds the port the agent is told to use, which gives the explanation a cause to find once the
  // check has failed.
  Listener busy;
  // Exit code 3 is what systemctl is-active gives for a unit that is not active. Enable and
  // restart still succeed, so the status stays ok and only the report says that the agent is not
  // running.
  EnvVar home("HOME", (t / "home").c_str()), log("FAKE_LOG", (t / "calls").c_str()),
      dir("CORVANECTL_CONFIG_DIR", (t / "state").c_str()), active("FAKE_ACTIVE", "3");
  InstallOptions options;
  options.port = busy.port();
  base::Status status;
  std::string printed = capture_stdout(t / "out", [&] { status = commands::service::install(Here().ctx, options); });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(printed.rfind("agent installed, but it is NOT running\n", 0), 0u) << printed;
  EXPECT_NE(printed.find("  Something is already listening on " + std::to_string(busy.port())), std::string::npos);
  EXPECT_NE(printed.find("    journalctl --user -u corvanectl-agent -n 50\n"), std::string::npos);

  // A malformed --join is refused before anything is written.
  options.join = "1234@127.0.0.1";
  // The install above wrote its unit below .config. It is removed so that finding no directory
  // afterwards proves that the refused join wrote nothing. The port is still busy, yet the error
  // is about the code, so the code's form is checked before the port is tried.
  stdfs::remove_all(t / "home" / ".config");
  auto join = commands::service::install(Here().ctx, options);
  ASSERT_FALSE(join.ok());
  EXPECT_EQ(join.error().alternate(), "that is not a join code: it is 4 digits, and this needs exactly 8");
  EXPECT_FALSE(stdfs::exists(t / "home" / ".config"));
}

// With an agent already answering here, a join would install a second agent beside it and
// leave it installed when the join failed: nothing is written or started, and the line that
// joins through the running agent is given, with the grants asked for.
TEST(InstallCommand, AJoinWithAnAgentAlreadyRunningInstallsNothing) {
  TempDir t;
  write_fakes(t / "bin");
  testsupport::PathPrefix path(t / "bin");
  stdfs::create_directories(t / "home");
  Listener busy;
  EnvVar home("HOME", (t / "home").c_str()), log("FAKE_LOG", (t / "calls").c_str()),
      dir("CORVANECTL_CONFIG_DIR", (t / "state").c_str());
  InstallOptions options;
  options.port = busy.port();
  options.join = "3410 3415@10.0.0.9, box.lan";
  // Adds the last line of the message; the grant needs a fingerprint that is known only after the
  // peer has been added.
  options.grant_bench = true;
  auto status = commands::service::install(Here().ctx, options);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().alternate(),
            "something already answers on 127.0.0.1:" + std::to_string(busy.port()) +
                " \u2014 this machine's agent, most likely, already running \u2014 so nothing was installed.\n"
                "`--join` is for a machine whose agent is not running yet. To join through the running agent, run:\n"
                "    corvanectl peer add 10.0.0.9,box.lan --code 34103415\n"
                "then, with the fingerprint it prints, `corvanectl peer grant-bench <fingerprint>`");
  EXPECT_FALSE(stdfs::exists(t / "home" / ".config"));
  // Each fake service manager program logs its call before doing anything else, so a missing log
  // shows that none of them was run.
  EXPECT_FALSE(stdfs::exists(t / "calls"));
  EXPECT_FALSE(stdfs::exists(t / "state"));
}

// An agent run with `--port` elsewhere still holds the peer port, the same on every machine:
// a join installs nothing when either of this machine's agent ports answers.
TEST(InstallCommand, AJoinInstallsNothingWhenEitherAgentPortAnswers) {
  constexpr std::uint16_t kBrowser = 34999;
  // One port answers in each round, so each is shown to stop the install by itself, and the
  // message must name the one that answered.
  for (const std::uint16_t answering : {kBrowser, ports::kPeer}) {
    SCOPED_TRACE(answering);
    TempDir t;
    testsupport::FakeHost host;
    host.environment.set("HOME", "/home/u");
    // A real temporary path, because its absence is checked on the real disk below, while the unit
    // is looked up in the host's in-memory files.
    host.environment.set("CORVANECTL_CONFIG_DIR", (t / "state").string());
    host.open_ports = {answering};
    commands::Context c{host, config::config_dir(host.env())};
    InstallOptions options;
    options.port = kBrowser;
    // Nothing listens there: a join that went ahead would find nobody.
    options.join = "34103415@127.0.0.1:" + std::to_string(testsupport::free_port());
    auto status = commands::service::install(c, options);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().alternate().starts_with("something already answers on 127.0.0.1:" +
                                                       std::to_string(answering) + " \u2014"))
        << status.error().alternate();
    EXPECT_TRUE(host.runner.calls().empty());
    EXPECT_FALSE(host.memory.get(kUnit).has_value());
    EXPECT_FALSE(stdfs::exists(t / "state"));
    EXPECT_EQ(host.out_text, "");
  }
}

}  // namespace

namespace {

// The built executable, as a user runs it, with the service manager's programs faked on PATH.
TEST(AgentInstallCommandLine, InstallAndUninstallThroughTheExecutable) {
  TempDir t;
  write_fakes(t / "bin");
  stdfs::create_directories(t / "home");
  // These assignments go in front of the command line. The fakes come first on PATH so that they
  // win, and the rest of PATH is kept for the shell and other tools.
  std::string env = "HOME='" + (t / "home").string() + "' FAKE_LOG='" + (t / "calls").string() + "' PATH='" +
                    (t / "bin").string() + ":" + std::getenv("PATH") + "' ";
  auto installed = testsupport::run_corvanectl("--config-dir '" + (t / "state").string() + "' agent install --port 35000 --no-discovery", env);
  EXPECT_EQ(installed.status, 0) << installed.err;
  stdfs::path unit = t / "home" / ".config/systemd/user/corvanectl-agent.service";
  std::string exe = stdfs::canonical(CORVANECTL_EXE).string();
  // The path has no space here, so it stands without quotes, unlike "rel state" further down. The
  // newline in front ensures that ExecStart begins its line.
  EXPECT_NE(testsupport::read_file(unit).find("\nExecStart=" + exe + " --config-dir " + (t / "state").string() +
                                              " agent run --port 35000 --no-discovery\n"),
            std::string::npos);
  EXPECT_EQ(installed.out,
            "agent installed and started\n"
            "  unit: " + unit.string() + "\n"
            "  port: 35000\n"
            "\n"
            "Pair your browser with: corvanectl agent token\n");
  EXPECT_NE(testsupport::read_file(t / "calls").find("systemctl --user enable --now corvanectl-agent.service\n"),
            std::string::npos);

  // The service starts elsewhere: a relative directory is written as the one meant here,
  // and an empty one (which means "unset") as it is.
  auto relative = testsupport::run_corvanectl("--config-dir 'rel state' agent install", "cd '" + t.path().string() + "' && " + env);
  EXPECT_EQ(relative.status, 0) << relative.err;
  // The relative name is joined to the directory the command was started in. The port is back to
  // 34333 and --no-discovery is gone: a new install rewrites the unit from its own options and
  // keeps none from the one before.
  EXPECT_NE(testsupport::read_file(unit).find("\nExecStart=" + exe + " --config-dir \"" + (t / "rel state").string() +
                                              "\" agent run --port 34333\n"),
            std::string::npos)
      << testsupport::read_file(unit);
  auto empty = testsupport::run_corvanectl("--config-dir '' agent install", env);
  EXPECT_EQ(empty.status, 0) << empty.err;
  // The quotes must stay: without them the empty value would vanish and "agent" would be read as
  // the directory.
  EXPECT_NE(testsupport::read_file(unit).find(" --config-dir \"\" agent run"), std::string::npos);

  // Installed, then nothing answers where it was sent to join: the code stays good.
  const std::string nobody = "127.0.0.1:" + std::to_string(testsupport::free_port());
  auto join = testsupport::run_corvanectl("agent install --join 12345678@" + nobody, env);
  // The failed join makes the command exit with 1, but the service installed before it stays.
  EXPECT_EQ(join.status, 1);
  EXPECT_NE(join.out.find("\njoining the fleet at " + nobody + "\u2026\n"), std::string::npos) << join.out;
  // The address is named once, by the connect that failed there.
  EXPECT_EQ(join.err.rfind("error: could not reach that machine \u2014 nothing answered on its peer port.\n  connecting to " +
                               nobody + ": ",
                           0),
            0u)
      << join.err;

  // The first round removes the unit left by the failed join. The second finds nothing to remove
  // and still exits with 0 and prints the same text.
  for (int i = 0; i < 2; ++i) {
    auto removed = testsupport::run_corvanectl("agent uninstall", env);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "agent service removed (" + unit.string() +
                               ")\nthe binary and your pairings are untouched; `corvanectl agent run` still works\n");
  }
  EXPECT_FALSE(stdfs::exists(unit));
}

}  // namespace
