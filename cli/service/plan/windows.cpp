/*
 * Builds the Task Scheduler variant of a service plan. The agent's words pass through two layers,
 * first the Windows command-line quoting and then XML escaping, and land in the task definition.
 * The path of that definition goes into a PowerShell script instead, and so gets PowerShell's own
 * quoting. Each step is a separate powershell invocation that finds the task by its name.
 */
#include "cli/service/plan/windows.hpp"

#include "base/text.hpp"

namespace service::plan::windows {

namespace stdfs = std::filesystem;

namespace {

// Holds both the task definition and the agent's log.
stdfs::path task_dir(const stdfs::path& home) { return home / "AppData" / "Local" / "corvanectl"; }

// The command-line rule Windows programs read their arguments by: backslashes are literal
// except in front of a double quote, where they must be doubled to stay literal.
std::string quote_one(const std::string& arg) {
  // Backslashes alone call for no quotes, so C:\bin\x.exe passes unchanged. An empty argument must
  // be quoted or it would disappear from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == '"') {
      // The run of backslashes is already in the output once; adding as many again doubles it, and
      // one more escapes the quote. For a\"b the count is 1, two are added, and the result is
      // "a\\\"b".
      out.append(backslashes + 1, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes, '\\');
  out += '"';
  return out;
}

// A PowerShell single-quoted string. PowerShell also ends such a string at the typographic
// single quotes U+2018 to U+201B, so those are doubled like the apostrophe: a path holding
// one must not end the string early and have the rest run as script.
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  std::string_view rest = text;
  while (!rest.empty()) {
    // Decoding whole characters is what lets the multi-byte typographic quotes be recognised. A
    // quote is doubled by appending the same bytes again, so it's becomes 'it''s'; bytes that do
    // not decode are copied as they are.
    auto d = base::text::decode_next(rest);
    std::string_view piece = rest.substr(0, d.len);
    bool quote = d.valid && (d.cp == U'\'' || (d.cp >= 0x2018 && d.cp <= 0x201B));
    out += piece;
    if (quote) out += piece;
    rest.remove_prefix(d.len);
  }
  return out + "'";
}

}  // namespace

stdfs::path log_path(const stdfs::path& home) { return task_dir(home) / kLogName; }

// The script stays a single argument, and -NonInteractive makes a prompt fail instead of waiting
// for an answer nobody can give.
Argv powershell(std::string script) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

std::string quote_args(const Argv& arguments) {
  std::string out;
  for (const auto& a : arguments) {
    // An empty output reliably means the first argument, since quote_one returns at least a pair
    // of quotes.
    if (!out.empty()) out += ' ';
    out += quote_one(a);
  }
  return out;
}

ServicePlan plan(const ServiceCommand& command, const stdfs::path& home) {
  ServicePlan p;
  p.kind = ServiceKind::ScheduledTask;
  p.unit_path = task_dir(home) / "corvanectl-agent.xml";
  // Works on a copy because the caller's log path is replaced. An Exec action has no setting for
  // redirecting output, so the agent is told to write the log itself.
  ServiceCommand cmd = command;
  cmd.log_file = log_path(home);
  Argv argv = cmd.argv();
  std::string task_command = xml_escape(argv.front());
  // Quoting has to come before escaping: Task Scheduler undoes the XML first, and the agent then
  // splits what is left by the command-line rule. The program is left out because it has its own
  // Command element.
  std::string task_arguments = xml_escape(quote_args(Argv(argv.begin() + 1, argv.end())));
  std::string definition = single_quoted(path_text(p.unit_path));

  // The XML declaration names no encoding because the definition is handed over as text that
  // Get-Content has already decoded. PT0S lifts the default time limit, which would otherwise end
  // a long-running agent.
  p.unit_text =
      "<?xml version=\"1.0\"?>\n"
      "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Corvane Engine agent \u2014 the local control plane the website talks to. Written by "
      "`corvanectl agent install`; reinstalling replaces it.</Description>\n"
      "    <URI>\\corvanectl-agent</URI>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger><Enabled>true</Enabled></LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>true</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "    <RestartOnFailure><Interval>PT1M</Interval><Count>3</Count></RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>" + task_command + "</Command>\n"
      "      <Arguments>" + task_arguments + "</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n";

  // With MultipleInstancesPolicy set to IgnoreNew, a start request is dropped while an old agent
  // runs, so that one is stopped first. On a first install there is no task, and the failure is
  // ignored.
  p.pre_steps = {powershell("Stop-ScheduledTask -TaskName 'corvanectl-agent' -ErrorAction Stop")};
  // -Force replaces a task of the same name, which makes reinstalling work. The encoding is
  // spelled out because Windows PowerShell would otherwise read a file without a byte order mark
  // in the system's code page.
  p.start_steps = {
      powershell("Register-ScheduledTask -TaskName 'corvanectl-agent'" + std::string(18, ' ') +
                 "-Xml (Get-Content -Raw -Encoding UTF8 -LiteralPath " + definition + ") -Force | Out-Null"),
      powershell("Start-ScheduledTask -TaskName 'corvanectl-agent'"),
  };
  // Looks every 250 ms for up to 30 seconds and succeeds only when the task is Running twice, one
  // second apart, so an agent that exits at once does not pass.
  p.verify = powershell(
      "$deadline = (Get-Date).AddSeconds(30); $running = { (Get-ScheduledTask -TaskName 'corvanectl-agent' "
      "-ErrorAction SilentlyContinue).State -eq 'Running' }; do { if (& $running) { Start-Sleep -Seconds 1; if (& "
      "$running) { exit 0 } }; Start-Sleep -Milliseconds 250 } while ((Get-Date) -lt $deadline); exit 1");
  // The stop comes first, while the name still refers to a task. -Confirm:$false suppresses a
  // question that a non-interactive session could not answer.
  p.remove_steps = {
      powershell("Stop-ScheduledTask -TaskName 'corvanectl-agent' -ErrorAction SilentlyContinue"),
      powershell("Unregister-ScheduledTask -TaskName 'corvanectl-agent' -Confirm:$false"),
  };
  return p;
}

}  // namespace service::plan::windows
