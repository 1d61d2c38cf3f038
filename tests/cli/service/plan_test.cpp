/*
 * Checks how the agent's command line is turned into a service definition for systemd and launchd.
 * A ServiceCommand goes through ServicePlan::for_os, which yields the unit's path and text and the
 * lists of commands that install, verify and remove it. Those commands are compared as text and
 * not run. Two tests also hand the generated text to a real reader, systemd-analyze or Python's
 * plistlib, so these tools must be on the machine. The kind, home directory and user id are
 * arguments, which lets launchd plans be checked on a Linux host.
 */
#include "cli/service/plan.hpp"

#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/browser/guard.hpp"
#include "core/io/process.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using service::plan::Argv;
using service::plan::ServiceCommand;
using service::plan::ServiceKind;
using service::plan::ServicePlan;
using testsupport::TempDir;

// Sets the program and port only. What the tests leave alone keeps its default: no config
// directory, no log file, no client flag, discovery and browser on.
ServiceCommand basic(stdfs::path program = "/usr/local/bin/corvanectl") {
  ServiceCommand c;
  c.program = std::move(program);
  c.port = 34333;
  return c;
}

io::process::ProcessOutput run(const Argv& argv) {
  io::process::StdProcessRunner runner;
  auto r = runner.run(argv);
  EXPECT_TRUE(r.ok());
  // A program that could not be run has already failed the test above. The code -2 keeps the
  // caller going without touching an empty result, and it differs from 0, so a check for success
  // fails as well.
  return r.ok() ? *r : io::process::ProcessOutput{"", "", -2};
}

// Defaults add no flags, so the short form holds just the port. Turning client on adds a flag,
// while turning discovery or browser off adds the negative one. --config-dir belongs before "agent
// run", the other options after it.
TEST(ServiceCommand, ArgvOrder) {
  EXPECT_EQ(basic().argv(), (Argv{"/usr/local/bin/corvanectl", "agent", "run", "--port", "34333"}));
  ServiceCommand all = basic();
  all.config_dir = "/state";
  all.log_file = "/var/log/a.log";
  all.port = 1;
  all.client = true;
  all.discovery = false;
  all.browser = false;
  EXPECT_EQ(all.argv(), (Argv{"/usr/local/bin/corvanectl", "--config-dir", "/state", "agent", "run", "--port", "1",
                              "--client", "--no-discovery", "--no-browser", "--log-file", "/var/log/a.log"}));
}

// Two rules work independently. White space, quotes, backslashes and an empty argument call for
// double quotes around the word. A percent sign or dollar sign is doubled, because systemd would
// otherwise expand it, and needs no quotes by itself. "/a b/%h/$X" meets both: the space brings
// the quotes, and the signs become %% and $$.
TEST(SystemdQuoting, QuotesEscapesAndRefusals) {
  struct Case {
    std::string arg;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"\\", "\"\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"nb\u00a0sp", "\"nb\u00a0sp\""},
      {"50%", "50%%"},
      {"$HOME", "$$HOME"},
      {"/a b/%h/$X", "\"/a b/%%h/$$X\""},
      {"/home/o'neil", "\"/home/o'neil\""},
  };
  for (const auto& c : cases) {
    // The tested text goes second because the first word is the program, where a dollar sign is
    // left as it is.
    auto got = service::plan::systemd_quote_args({"/bin/prog", c.arg});
    ASSERT_TRUE(got.ok()) << c.arg;
    EXPECT_EQ(*got, "/bin/prog " + c.want) << c.arg;
  }
  // Without the pair of quotes the empty argument would disappear from the line and the program
  // would get one argument fewer.
  EXPECT_EQ(*service::plan::systemd_quote_args({"a", "b c", ""}), "a \"b c\" \"\"");
  // The program's path takes no variables, only specifiers.
  EXPECT_EQ(*service::plan::systemd_quote_args({"/opt/$x/%i/a b", "$x"}), "\"/opt/$x/%%i/a b\" $$x");

  // A line feed would end the ExecStart line, and systemd would read the rest as a directive of
  // its own. Quoting cannot be relied on for that, so the argument is refused with an error.
  auto feed = service::plan::systemd_quote_args({"/bin/x", "/tmp/a\nExecStartPre=/bin/evil"});
  ASSERT_FALSE(feed.ok());
  EXPECT_NE(feed.error().message().find("line feed"), std::string::npos);
  // The refusal has to travel up through for_os, so that no plan comes out with a broken unit.
  ServiceCommand bad = basic();
  bad.config_dir = "/tmp/a\nb";
  EXPECT_FALSE(ServicePlan::for_os(ServiceKind::Systemd, bad, "/home/u", 1000).ok());
  // Only the systemd unit has lines that a line feed would cut.
  EXPECT_TRUE(ServicePlan::for_os(ServiceKind::Launchd, bad, "/home/u", 1000).ok());
}

TEST(SystemdPlan, UnitTextAndSteps) {
  auto plan = ServicePlan::for_os(ServiceKind::Systemd, basic(), "/home/u", 1000);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->kind, ServiceKind::Systemd);
  EXPECT_EQ(plan->unit_path, stdfs::path("/home/u/.config/systemd/user/corvanectl-agent.service"));
  // The text is compared as a whole, so any change to the template, even in its comments or blank
  // lines, has to be made here too.
  EXPECT_EQ(plan->unit_text,
            "# Written by `corvanectl agent install`. Edits here are NOT kept:\n"
            "# reinstalling overwrites this file. Put local changes in a drop-in\n"
            "# under corvanectl-agent.service.d/ instead.\n"
            "[Unit]\n"
            "Description=Corvane Engine agent \u2014 the local control plane the website talks to\n"
            // The unit points at the page the browser channel admits.
            "Documentation=" + std::string(guard::PAGE_ORIGIN) + "/control\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/bin/corvanectl agent run --port 34333\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "MemoryMax=256M\n"
            "# The agent re-adopts containers it already started, so a restart does\n"
            "# not orphan a running model.\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_TRUE(plan->pre_steps.empty());
  // The order is needed: daemon-reload makes systemd read the new file before the unit is enabled.
  // The restart is there for a reinstall, since enable --now leaves a unit that is already running
  // on its old command line.
  EXPECT_EQ(plan->start_steps,
            (std::vector<Argv>{{"systemctl", "--user", "daemon-reload"},
                               {"systemctl", "--user", "enable", "--now", "corvanectl-agent.service"},
                               {"systemctl", "--user", "restart", "corvanectl-agent.service"}}));
  // The state is asked for twice, about 2 and 3 seconds after the start. A unit that crashes in
  // between is caught by the second question, because RestartSec=5 keeps it inactive for longer
  // than the gap.
  EXPECT_EQ(plan->verify,
            (Argv{"sh", "-c",
                  "sleep 2; systemctl --user is-active --quiet corvanectl-agent.service || exit 1; sleep 1; "
                  "systemctl --user is-active --quiet corvanectl-agent.service"}));
  // Without lingering, systemd stops a user's services when the last session ends. The step has a
  // list of its own, apart from the start steps.
  EXPECT_EQ(plan->linger_steps, (std::vector<Argv>{{"loginctl", "enable-linger"}}));
  EXPECT_EQ(plan->remove_steps,
            (std::vector<Argv>{{"systemctl", "--user", "disable", "--now", "corvanectl-agent.service"}}));

  // for_host chooses the kind for the machine it runs on, so this part expects a systemd host.
  ServicePlan host = ServicePlan::for_host("/home/u", 1000);
  EXPECT_EQ(host.unit_path, plan->unit_path);
  EXPECT_EQ(host.remove_steps, plan->remove_steps);
  EXPECT_EQ(host.kind, ServiceKind::Systemd);
}

TEST(SystemdPlan, UnitWithAwkwardPathsPassesSystemdAnalyze) {
  TempDir t;
  // A real executable whose path holds a space, a percent sign and a dollar sign.
  stdfs::path program = t / "my tools %h $USER" / "corvanectl";
  // The verifier looks for the program on disk. It is found only if undoing the escapes gives back
  // precisely this path, which makes the check stronger than comparing text.
  testsupport::write_file(program, "#!/bin/sh\nexit 0\n", true);
  ServiceCommand c = basic(program);
  // Adds the characters that the program's path lacks: double quotes, a backslash and an
  // apostrophe.
  c.config_dir = t / "state \"quoted\" \\ back o'neil";
  c.client = true;
  c.discovery = false;
  auto plan = ServicePlan::for_os(ServiceKind::Systemd, c, t / "home", 0);
  ASSERT_TRUE(plan.ok());
  // The name has to end in .service, as systemd takes the type of a unit from its suffix.
  stdfs::path unit = t / "unit" / "corvanectl-agent.service";
  testsupport::write_file(unit, plan->unit_text);
  auto out = run({"systemd-analyze", "verify", unit.string()});
  EXPECT_EQ(out.code, 0) << out.stderr << plan->unit_text;

  // The same unit with the program made unreachable must fail, or the check above proves nothing.
  c.program = t / "missing %h" / "corvanectl";
  auto broken = ServicePlan::for_os(ServiceKind::Systemd, c, t / "home", 0);
  testsupport::write_file(unit, broken->unit_text);
  EXPECT_NE(run({"systemd-analyze", "verify", unit.string()}).code, 0);
}

// Loads the plist with Python's own parser and prints it as JSON. Sorted keys fix the order of the
// output, so it can be compared as one string.
constexpr const char* kReadPlist = R"(
import json, plistlib, sys
with open(sys.argv[1], 'rb') as f:
    d = plistlib.load(f)
print(json.dumps(d, sort_keys=True))
)";

// The text is checked twice: first as raw XML, to see the escapes, then through a parser, to see
// that the original arguments come back.
TEST(LaunchdPlan, PropertyListLoadsWithTheExactArguments) {
  TempDir t;
  ServiceCommand c = basic("/Applications/My Tools/corvanectl");
  c.config_dir = "/Users/o'neil/\"state\" & <more>";
  auto plan = ServicePlan::for_os(ServiceKind::Launchd, c, "/Users/a&b", 501);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->unit_path, stdfs::path("/Users/a&b/Library/LaunchAgents") /
                                 (std::string(service::plan::kLaunchdLabel) + ".plist"));
  EXPECT_NE(plan->unit_text.find("    <string>/Applications/My Tools/corvanectl</string>\n"), std::string::npos);
  // Within element text only the ampersand and the angle brackets are escaped; quotes and
  // apostrophes stay as they are.
  EXPECT_NE(plan->unit_text.find("    <string>/Users/o'neil/\"state\" &amp; &lt;more&gt;</string>\n"),
            std::string::npos);
  testsupport::write_file(t / "agent.plist", plan->unit_text);
  auto out = run({"/usr/bin/python3", "-c", kReadPlist, (t / "agent.plist").string()});
  ASSERT_EQ(out.code, 0) << out.stderr;
  std::string label = service::plan::kLaunchdLabel;
  // The ampersand and angle brackets are plain again after parsing; the backslashes before the
  // quotes come from JSON. SuccessfulExit set to false makes launchd restart the agent only after
  // a failed exit, which matches Restart=on-failure in the systemd unit. Both log paths are
  // derived from the home directory.
  EXPECT_EQ(out.stdout,
            "{\"KeepAlive\": {\"SuccessfulExit\": false}, \"Label\": \"" + label +
                "\", \"ProgramArguments\": [\"/Applications/My Tools/corvanectl\", \"--config-dir\", "
                "\"/Users/o'neil/\\\"state\\\" & <more>\", \"agent\", \"run\", \"--port\", \"34333\"], "
                "\"RunAtLoad\": true, \"StandardErrorPath\": \"/Users/a&b/Library/Logs/corvanectl-agent.log\", "
                "\"StandardOutPath\": \"/Users/a&b/Library/Logs/corvanectl-agent.log\"}\n");

  // An empty directory text is one empty string element.
  c.config_dir = "";
  // A directory that is set but empty differs from one that is not set: basic() gives no
  // --config-dir at all, while this gives the option and an empty value. Code that builds the
  // arguments has to test for presence, not for emptiness.
  auto empty = ServicePlan::for_os(ServiceKind::Launchd, c, "/Users/u", 0);
  EXPECT_NE(empty->unit_text.find("    <string>--config-dir</string>\n    <string></string>\n"), std::string::npos);
  auto systemd = ServicePlan::for_os(ServiceKind::Systemd, c, "/home/u", 0);
  EXPECT_NE(systemd->unit_text.find("ExecStart=\"/Applications/My Tools/corvanectl\" --config-dir \"\" agent"),
            std::string::npos);
}

// The user id becomes part of the launchd domain, so 0 gives gui/0. It is a valid id here and does
// not mean "not given".
TEST(LaunchdPlan, StepsUseTheUsersDomain) {
  auto plan = ServicePlan::for_os(ServiceKind::Launchd, basic(), "/Users/root", 0);
  ASSERT_TRUE(plan.ok());
  std::string label = service::plan::kLaunchdLabel;
  // The old job is taken out first, because launchd does not bootstrap a label that is already
  // loaded. Removing the service is the same single step.
  EXPECT_EQ(plan->pre_steps, (std::vector<Argv>{{"launchctl", "bootout", "gui/0/" + label}}));
  EXPECT_EQ(plan->start_steps,
            (std::vector<Argv>{{"launchctl", "bootstrap", "gui/0", "/Users/root/Library/LaunchAgents/" + label + ".plist"}}));
  // The shell returns the status of its last command, so the check fails when launchctl does not
  // know the label after 2 seconds.
  EXPECT_EQ(plan->verify, (Argv{"sh", "-c", "sleep 2; launchctl print gui/0/" + label}));
  EXPECT_TRUE(plan->linger_steps.empty());
  EXPECT_EQ(plan->remove_steps, plan->pre_steps);
  EXPECT_EQ(plan->kind, ServiceKind::Launchd);
}

TEST(PlanText, XmlEscapeAndPlistLines) {
  // The input is taken as raw text, so an "&amp;" already in it becomes "&amp;amp;". Escaping must
  // therefore happen exactly once, and the ampersands that the escapes bring in must not be
  // escaped again.
  EXPECT_EQ(service::plan::xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d\"e'f&amp;amp;");
  EXPECT_EQ(service::plan::plist_argument_lines({"x", "<y>"}), "    <string>x</string>\n    <string>&lt;y&gt;</string>\n");
  EXPECT_EQ(service::plan::systemctl_user({"a", "b"}), (Argv{"systemctl", "--user", "a", "b"}));
}

}  // namespace
