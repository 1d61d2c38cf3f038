/*
 * Checks the service plan for Windows as a scheduled task: the quoting of its command line, the
 * task's XML and the PowerShell commands around it. The commands are compared as text and not run,
 * while the XML is also read back by Python, so the tests need /usr/bin/python3 and not Windows.
 * Paths are written with forward slashes, which std::filesystem splits alike on both kinds of
 * system.
 */
#include "cli/service/plan/windows.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/io/process.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using service::plan::Argv;
using service::plan::ServiceCommand;
using service::plan::ServiceKind;
using service::plan::ServicePlan;

// Backslashes are doubled only where a quote follows them, be it one in the text or the closing
// one. "C:\x\y" stays as it is, and "C:\a b\" ends in two backslashes before its closing quote.
// Three backslashes and a quote become seven and a quote: twice three, and one for the quote
// itself.
TEST(WindowsPlan, QuotingForTheCommandLine) {
  struct Case {
    std::string arg;
    std::string want;
  } cases[] = {
      {"C:\\x\\y", "C:\\x\\y"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\a b\\", "\"C:\\a b\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"\\\\\\\"", "\"\\\\\\\\\\\\\\\"\""},
      {"tab\t", "\"tab\t\""},
      {"back\\slash only", "\"back\\slash only\""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::plan::windows::quote_args({c.arg}), c.want) << c.arg;
  EXPECT_EQ(service::plan::windows::quote_args({"a", "b c"}), "a \"b c\"");
}

// The task's elements live in a namespace, so each step of the search path needs the prefix; a
// bare name would find nothing.
constexpr const char* kReadTask = R"(
import sys, xml.etree.ElementTree as ET
ns = {'t': 'http://schemas.microsoft.com/windows/2004/02/mit/task'}
root = ET.parse(sys.argv[1]).getroot()
print(root.find('t:Actions/t:Exec/t:Command', ns).text)
print(root.find('t:Actions/t:Exec/t:Arguments', ns).text)
)";

TEST(WindowsPlan, TaskDefinitionAndScripts) {
  testsupport::TempDir t;
  ServiceCommand c;
  c.program = "C:/Program Files/corvanectl.exe";
  c.config_dir = "C:/state & <x>";
  // Set to show that it is not used: the arguments below name the log under the user's AppData
  // directory instead.
  c.log_file = "C:/elsewhere.log";
  c.port = 34333;
  auto plan = ServicePlan::for_os(ServiceKind::ScheduledTask, c, "C:/Users/o'neil\u2019s", 7);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->kind, ServiceKind::ScheduledTask);
  EXPECT_EQ(plan->unit_path, stdfs::path("C:/Users/o'neil\u2019s/AppData/Local/corvanectl/corvanectl-agent.xml"));
  EXPECT_EQ(service::plan::windows::log_path("C:/Users/u"),
            stdfs::path("C:/Users/u/AppData/Local/corvanectl/corvanectl-agent.log"));
  EXPECT_NE(plan->unit_text.find("      <Command>C:/Program Files/corvanectl.exe</Command>\n"), std::string::npos);
  std::string log = "C:/Users/o'neil\u2019s/AppData/Local/corvanectl/corvanectl-agent.log";
  EXPECT_NE(plan->unit_text.find("      <Arguments>--config-dir \"C:/state &amp; &lt;x&gt;\" agent run --port 34333 "
                                 "--log-file " + log + "</Arguments>\n"),
            std::string::npos)
      << plan->unit_text;

  testsupport::write_file(t / "task.xml", plan->unit_text);
  io::process::StdProcessRunner runner;
  auto out = runner.run({"/usr/bin/python3", "-c", kReadTask, (t / "task.xml").string()});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->code, 0) << out->stderr;
  EXPECT_EQ(out->stdout, "C:/Program Files/corvanectl.exe\n--config-dir \"C:/state & <x>\" agent run --port 34333 "
                         "--log-file " + log + "\n");

  auto ps = [](std::string script) { return service::plan::windows::powershell(std::move(script)); };
  EXPECT_EQ(ps("x"), (Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command", "x"}));
  EXPECT_EQ(plan->pre_steps, (std::vector<Argv>{ps("Stop-ScheduledTask -TaskName 'corvanectl-agent' -ErrorAction Stop")}));
  // Has to stop the test on a mismatch, as both elements are indexed next.
  ASSERT_EQ(plan->start_steps.size(), 2u);
  // Apostrophes, typographic ones included, are doubled inside the single-quoted path.
  EXPECT_EQ(plan->start_steps[0],
            ps("Register-ScheduledTask -TaskName 'corvanectl-agent'                  -Xml (Get-Content -Raw "
               "-Encoding UTF8 -LiteralPath 'C:/Users/o''neil\u2019\u2019s/AppData/Local/corvanectl/"
               "corvanectl-agent.xml') -Force | Out-Null"));
  EXPECT_EQ(plan->start_steps[1], ps("Start-ScheduledTask -TaskName 'corvanectl-agent'"));
  EXPECT_EQ(plan->verify.size(), 5u);
  // The script is the fifth word of the PowerShell call, at index 4. Only its opening is fixed
  // here: a deadline 30 seconds ahead.
  EXPECT_EQ(plan->verify[4].rfind("$deadline = (Get-Date).AddSeconds(30); ", 0), 0u);
  EXPECT_TRUE(plan->linger_steps.empty());
  // Stopping ignores errors here, unlike in pre_steps, so that a task which is not running can
  // still be unregistered.
  EXPECT_EQ(plan->remove_steps,
            (std::vector<Argv>{ps("Stop-ScheduledTask -TaskName 'corvanectl-agent' -ErrorAction SilentlyContinue"),
                               ps("Unregister-ScheduledTask -TaskName 'corvanectl-agent' -Confirm:$false")}));
}

}  // namespace
