/*
 * Turns one agent invocation into the definition file text and command lists that a per-user
 * service manager needs. ServiceCommand::argv yields the plain words, and each platform's builder
 * then quotes them for its own format: XML strings for launchd, an ExecStart= line for systemd,
 * and the Windows plan in its own namespace. ServicePlan::for_os picks the builder, and for_host
 * calls it with a placeholder command. The steps are only word lists here; running them is left to
 * the caller.
 */
#include "cli/service/plan.hpp"

#include "cli/service/plan/windows.hpp"
#include "base/text.hpp"

namespace service::plan {

namespace stdfs = std::filesystem;

// The program comes first, and both the systemd quoting and the Windows plan rely on that. A flag
// is written only where an option differs from its default, while the port is always given:
// program corvanectl, port 7000 and browser false yield corvanectl agent run --port 7000
// --no-browser.
Argv ServiceCommand::argv() const {
  Argv out{path_text(program)};
  if (config_dir) {
    out.push_back("--config-dir");
    out.push_back(path_text(*config_dir));
  }
  out.insert(out.end(), {"agent", "run", "--port", std::to_string(port)});
  if (client) out.push_back("--client");
  if (!discovery) out.push_back("--no-discovery");
  if (!browser) out.push_back("--no-browser");
  if (log_file) {
    out.push_back("--log-file");
    out.push_back(path_text(*log_file));
  }
  return out;
}

std::string path_text(const stdfs::path& path) { return base::text::from_utf8_lossy(path.string()); }

// Working character by character keeps an ampersand added by one replacement from being escaped
// again: a<b&c becomes a&lt;b&amp;c. The result is used as element text, where quotes need no
// escape; it would not do inside an attribute.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string plist_argument_lines(const Argv& arguments) {
  std::string out;
  for (const auto& a : arguments) out += "    <string>" + xml_escape(a) + "</string>\n";
  return out;
}

namespace {

bool needs_quotes(std::string_view arg) {
  // An empty argument written without quotes would vanish from the line and shift the ones after
  // it.
  if (arg.empty()) return true;
  bool quote = false;
  base::text::for_each_char(arg, [&](char32_t c) {
    // systemd also reads a single quote as the start of a quoted stretch, even inside a
    // word, so a bare apostrophe would leave the line unbalanced and the unit unloadable.
    if (c == U'"' || c == U'\\' || c == U'\'' || base::text::is_white_space(c)) quote = true;
  });
  return quote;
}

}  // namespace

base::Result<std::string> systemd_quote_args(const Argv& arguments) {
  std::string out;
  bool first = true;
  for (const auto& arg : arguments) {
    if (arg.find('\n') != std::string::npos) {
      return base::fail(base::Error::format(
          "the agent's command line cannot go into a systemd unit: {} holds a line feed, which would end the "
          "ExecStart= line; use a path without one",
          base::text::debug_str(arg)));
    }
    bool quoted = needs_quotes(arg);
    std::string word;
    if (quoted) word += '"';
    // A percent or dollar sign is doubled whether or not the word is quoted, since systemd expands
    // both inside quotes too. The argument /opt/my dir/50% becomes "/opt/my dir/50%%", and a later
    // argument $HOME becomes $$HOME.
    for (char c : arg) {
      switch (c) {
        case '\\': word += quoted ? "\\\\" : "\\"; break;
        case '"': word += "\\\""; break;
        case '%': word += "%%"; break;  // otherwise a specifier
        // systemd expands variables in the arguments but never in the program's path.
        case '$': word += first ? "$" : "$$"; break;
        default: word += c;
      }
    }
    if (quoted) word += '"';
    if (!first) out += ' ';
    out += word;
    // Cleared only after the word is finished, because both the dollar rule and the separator
    // above must still see the program as first.
    first = false;
  }
  return out;
}

Argv systemctl_user(std::initializer_list<std::string_view> words) {
  Argv out{"systemctl", "--user"};
  for (auto w : words) out.emplace_back(w);
  return out;
}

ServiceKind host_kind() {
#if defined(_WIN32)
  return ServiceKind::ScheduledTask;
#elif defined(__APPLE__)
  return ServiceKind::Launchd;
#else
  return ServiceKind::Systemd;
#endif
}

namespace {

// launchctl addresses things in two ways: bootstrap takes the user's domain and the file, while
// bootout and print take the loaded service. For uid 501 these are gui/501 and
// gui/501/com.corvane.corvanectl-agent.
ServicePlan launchd_plan(const ServiceCommand& command, const stdfs::path& home, std::uint32_t uid) {
  ServicePlan plan;
  plan.kind = ServiceKind::Launchd;
  plan.unit_path = home / "Library" / "LaunchAgents" / (std::string(kLaunchdLabel) + ".plist");
  // Escaped here because it is pasted straight into the XML; the arguments get the same treatment
  // in plist_argument_lines.
  std::string log = xml_escape(path_text(home / "Library" / "Logs" / kLogName));
  std::string domain = "gui/" + std::to_string(uid);
  std::string target = domain + "/" + kLaunchdLabel;
  // KeepAlive with SuccessfulExit false restarts the agent after a failed exit but lets a clean
  // exit stand. Both output streams go to the same log file.
  plan.unit_text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" + std::string(kLaunchdLabel) + "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n" +
      plist_argument_lines(command.argv()) +
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <dict><key>SuccessfulExit</key><false/></dict>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>" + log + "</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>" + log + "</string>\n"
      "</dict>\n"
      "</plist>\n";
  // launchd refuses to bootstrap a label that is already loaded, so an earlier install is unloaded
  // first. On a first install this step fails, which is why it belongs among the steps whose
  // failures are ignored.
  plan.pre_steps = {{"launchctl", "bootout", target}};
  plan.start_steps = {{"launchctl", "bootstrap", domain, path_text(plan.unit_path)}};
  // The shell returns the status of its last command, so the check passes only if launchd still
  // knows the service after two seconds.
  plan.verify = {"sh", "-c", "sleep 2; launchctl print " + target};
  plan.remove_steps = {{"launchctl", "bootout", target}};
  return plan;
}

base::Result<ServicePlan> systemd_plan(const ServiceCommand& command, const stdfs::path& home) {
  ServicePlan plan;
  plan.kind = ServiceKind::Systemd;
  plan.unit_path = home / ".config" / "systemd" / "user" / kUnitName;
  // A refused command line leaves the function here, before any unit text exists.
  std::string exec = BASE_TRY(systemd_quote_args(command.argv()));
  plan.unit_text =
      "# Written by `corvanectl agent install`. Edits here are NOT kept:\n"
      "# reinstalling overwrites this file. Put local changes in a drop-in\n"
      "# under corvanectl-agent.service.d/ instead.\n"
      "[Unit]\n"
      "Description=Corvane Engine agent \u2014 the local control plane the website talks to\n"
      "Documentation=" + std::string(kControlPageOrigin) + "/control\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=" + exec + "\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "MemoryMax=256M\n"
      "# The agent re-adopts containers it already started, so a restart does\n"
      "# not orphan a running model.\n"
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  // The order matters: daemon-reload makes systemd read the new file, and enable --now starts a
  // stopped unit but leaves a running one on its old command line. The restart is what moves a
  // reinstalled agent to the new one.
  plan.start_steps = {systemctl_user({"daemon-reload"}), systemctl_user({"enable", "--now", kUnitName}),
                      systemctl_user({"restart", kUnitName})};
  // A Type=simple unit counts as active once its process has started, so one look could catch an
  // agent about to die. The second look comes a second later, and RestartSec=5 keeps a crashed
  // agent inactive long enough to be noticed.
  plan.verify = {"sh", "-c",
                 "sleep 2; systemctl --user is-active --quiet corvanectl-agent.service || exit 1; sleep 1; "
                 "systemctl --user is-active --quiet corvanectl-agent.service"};
  // Without lingering, the user's systemd instance, and the agent with it, runs only while the
  // user has a session.
  plan.linger_steps = {{"loginctl", "enable-linger"}};
  plan.remove_steps = {systemctl_user({"disable", "--now", kUnitName})};
  return plan;
}

}  // namespace

base::Result<ServicePlan> ServicePlan::for_os(ServiceKind kind, const ServiceCommand& command, const stdfs::path& home,
                                              std::uint32_t uid) {
  switch (kind) {
    case ServiceKind::Systemd: return systemd_plan(command, home);
    case ServiceKind::Launchd: return launchd_plan(command, home, uid);
    default: return windows::plan(command, home);
  }
}

// The port stays 0 and the program is a bare name, so the unit text of this plan is not fit to be
// written to disk.
ServicePlan ServicePlan::for_host(const stdfs::path& home, std::uint32_t uid) {
  ServiceCommand placeholder;
  placeholder.program = "corvanectl";
  auto plan = for_os(host_kind(), placeholder, home, uid);
  // The placeholder holds no line feed, so no plan refuses it.
  return std::move(plan).value();
}

}  // namespace service::plan
