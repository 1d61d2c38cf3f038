/*
 * Installs the agent as a service of the platform's own supervisor, and removes it again. A plan
 * derived from the home directory and a uid supplies the unit file and the commands, and the code
 * here runs them in order, treating a failure as fatal, worth a note or ignorable according to the
 * step. Installing first checks the join request, then writes and starts the unit, checks that it
 * runs, looks for a reason if it does not, and prints a report. A requested join comes last, since
 * it builds on the installed service.
 */
#include "cli/commands/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands/service/join.hpp"
#include "cli/service/plan/windows.hpp"
#include "core/config.hpp"
#include "base/text.hpp"
#include "core/platform.hpp"
#include "core/ports.hpp"

namespace commands::service {

namespace stdfs = std::filesystem;
using ::service::plan::Argv;
using ::service::plan::ServiceCommand;
using ::service::plan::ServiceKind;
using ::service::plan::ServicePlan;

namespace {

// For messages only; the words are not quoted.
std::string joined(const Argv& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The journal command and the `~` path work as they stand in the user's own shell, so only the
// fallback has to build a path from `home`.
std::string log_command(ServiceKind kind, const stdfs::path& home) {
  switch (kind) {
    case ServiceKind::Systemd: return "    journalctl --user -u corvanectl-agent -n 50";
    case ServiceKind::Launchd: return "    tail -n 50 ~/Library/Logs/corvanectl-agent.log";
    default:
      return "    Get-Content -Tail 50 '" + ::service::plan::path_text(::service::plan::windows::log_path(home)) + "'";
  }
}

// The configuration directory the service is given. The service manager starts the agent
// in another working directory, so a relative directory is made absolute here: otherwise
// the service would keep its state, and its identity, somewhere other than where this
// command and the later ones look. A blank value means "unset" to every reader and stays.
stdfs::path service_config_dir(const std::string& value) {
  stdfs::path dir(value);
  if (base::text::trim(value).empty() || dir.is_absolute()) return dir;
  std::error_code ec;
  // A value of `state` given in `/srv` becomes `/srv/state`. This overload reports a failure
  // through `ec` and does not throw; the value is then kept as given.
  stdfs::path absolute = stdfs::absolute(dir, ec);
  return ec ? dir : absolute;
}

}  // namespace

// Goes through all of `err` before looking at `out`. If `err` is a blank line followed by `
// denied` and `out` is `ok`, the result is `denied`. When both are blank the fixed text is
// returned, so a message built from this never ends in nothing.
std::string first_output_line(std::string_view err, std::string_view out) {
  for (std::string_view text : {err, out}) {
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::string_view trimmed = base::text::trim(line);
      if (!trimmed.empty()) return std::string(trimmed);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return "no output";
}

std::uint32_t owner_uid(const stdfs::path& path) {
  struct stat st;
  // stat follows symbolic links, so for a linked home this is the owner of the directory it points
  // to.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

std::optional<stdfs::path> installed_unit_path(const std::function<bool(const stdfs::path&)>& exists,
                                               const stdfs::path& home, std::uint32_t uid) {
  // The plan is built only for its unit path; none of its commands are run.
  ServicePlan plan = ServicePlan::for_host(home, uid);
  if (exists(plan.unit_path)) return plan.unit_path;
  return std::nullopt;
}

base::Result<ApplyOutcome> apply_plan(io::fs::FileSystem& fs, io::process::ProcessRunner& runner,
                                      const ServiceCommand& command, const stdfs::path& home, std::uint32_t uid) {
  ServicePlan plan = BASE_TRY(ServicePlan::for_os(::service::plan::host_kind(), command, home, uid));
  stdfs::path dir = plan.unit_path.parent_path();
  // A bare file name has an empty parent, which would leave no directory to create.
  if (dir.empty()) return base::fail(base::Error("the unit path has no directory"));
  BASE_TRY(fs.create_dir_all(dir));
  // The unit has to be on disk before the steps below ask the supervisor to start it.
  BASE_TRY(fs.write_atomic(plan.unit_path, plan.unit_text));

  // Results are dropped on purpose: a failing preparation step does not stop the installation.
  for (const auto& step : plan.pre_steps) (void)runner.run(step);
  // A start step must run and also exit with 0. The first that does not ends the call, with the
  // unit file already written.
  for (const auto& step : plan.start_steps) {
    auto out = BASE_TRY(runner.run(step));
    if (out.code != 0) {
      return base::fail(base::Error::format("`{}` failed: {}", joined(step), first_output_line(out.stderr, out.stdout)));
    }
  }
  ApplyOutcome outcome;
  outcome.unit_path = plan.unit_path;
  outcome.kind = plan.kind;
  // Failures here become notes and the installation goes on. Each note begins with the command
  // itself, and install_report searches the notes for `enable-linger` to decide on its advice, so
  // the command must stay in the text.
  for (const auto& step : plan.linger_steps) {
    auto out = runner.run(step);
    if (!out) {
      outcome.notes.push_back(fmt::format("{}: {:#}", joined(step), out.error()));
    } else if (out->code != 0) {
      outcome.notes.push_back(fmt::format("{}: {}", joined(step), first_output_line(out->stderr, out->stdout)));
    }
  }
  // Without a verify command there is nothing to ask, so the agent counts as running once its
  // start steps have succeeded. With one, a check that cannot be run counts the same as a check
  // that fails.
  if (plan.verify.empty()) {
    outcome.running = true;
  } else {
    auto out = runner.run(plan.verify);
    outcome.running = out.ok() && out->code == 0;
  }
  return outcome;
}

base::Result<stdfs::path> remove_service(io::fs::FileSystem& fs, io::process::ProcessRunner& runner,
                                         const stdfs::path& home, std::uint32_t uid) {
  ServicePlan plan = ServicePlan::for_host(home, uid);
  // Results are ignored so that the unit file is still removed when the service was already
  // stopped or gone.
  for (const auto& step : plan.remove_steps) (void)runner.run(step);
  BASE_TRY(fs.remove_file(plan.unit_path));
  // systemd keeps loaded units in memory, so it is told to reload, and only after the file is
  // gone; an earlier reload would read the old unit again.
  if (plan.kind == ServiceKind::Systemd) (void)runner.run(::service::plan::systemctl_user({"daemon-reload"}));
  return plan.unit_path;
}

// A problem with the configuration directory is reported first, and the port is then not tried. An
// empty result means no cause was found, and the report points to the log instead.
std::optional<std::string> not_running_explanation(const Context& c, std::uint16_t port) {
  if (c.config_dir) {
    if (auto problem = config::config_dir_problem(*c.config_dir)) {
      return "The reason is this node's config directory:\n" + *problem;
    }
  }
  if (c.host.port_answers(port, std::chrono::milliseconds{300})) {
    return fmt::format(
        "Something is already listening on {}, so the agent cannot bind it.\n"
        "             The usual cause is an agent started by hand in another terminal.\n"
        "             Stop it, or install on a different port with `--port`.",
        port);
  }
  return std::nullopt;
}

std::string install_report(const ApplyOutcome& outcome, const args::AgentInstallArgs& options,
                           const std::optional<std::string>& explanation, const stdfs::path& home) {
  std::string out;
  if (outcome.running) {
    out += "agent installed and started\n";
  } else {
    out +=
        "agent installed, but it is NOT running\n"
        "  the unit is enabled and the supervisor accepted it, so this is\n"
        "  the agent exiting at startup.\n";
    if (explanation) {
      std::string_view rest = *explanation;
      // Runs at least once, so even an empty explanation prints one line.
      while (true) {
        auto nl = rest.find('\n');
        out += "  ";
        out += rest.substr(0, nl);
        out += '\n';
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    } else {
      out += "  This installer could not see why from here \u2014 the log can:\n";
    }
    out += "  See the log with:\n";
    out += log_command(outcome.kind, home) + "\n";
  }
  out += "  unit: " + ::service::plan::path_text(outcome.unit_path) + "\n";
  out += fmt::format("  port: {}\n", options.port);
  if (options.client) out += "  mode: control only \u2014 it will not run a model here\n";
  bool linger = false;
  for (const auto& note : outcome.notes) {
    out += "  note: " + note + "\n";
    if (note.find("enable-linger") != std::string::npos) linger = true;
  }
  if (linger) {
    out +=
        "        without lingering the agent stops when you log out. Run\n"
        "        `sudo loginctl enable-linger $USER` to keep it up on a headless machine.\n";
  }
  // When a join was requested, the command carries on with it after this report, so the pairing
  // hint is left out.
  if (!options.join) out += "\nPair your browser with: corvanectl agent token\n";
  return out;
}

std::string uninstall_report(const stdfs::path& unit_path) {
  return "agent service removed (" + ::service::plan::path_text(unit_path) +
         ")\nthe binary and your pairings are untouched; `corvanectl agent run` still works\n";
}

base::Status install(const Context& c, const args::AgentInstallArgs& options) {
  // A malformed --join is refused before anything is written.
  std::optional<JoinTarget> target;
  if (options.join) target = BASE_TRY(parse_join(*options.join));
  // Joining installs first: with an agent already here, that would leave a service beside it
  // whether or not the join then worked.
  if (target) {
    // Either port answering means an agent may already be here, so both the requested port and the
    // peer port are tried before anything is installed.
    for (std::uint16_t port : {options.port, ports::kPeer})
      if (c.host.port_answers(port, std::chrono::milliseconds{300}))
        return base::fail(agent_already_running(port, *target, options));
  }

  std::error_code ec;
  // On Linux this link names the running executable however the command was typed, so the service
  // starts this same binary.
  stdfs::path program = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(io::fs::os_error(ec).context("could not find this binary's own path"));
  stdfs::path home = BASE_TRY(platform::home_dir(c.host.env()));

  ServiceCommand command;
  command.program = program;
  if (auto dir = c.host.env().raw(config::kConfigDirVariable)) command.config_dir = service_config_dir(*dir);
  command.port = options.port;
  command.client = options.client;
  // The options are negative and the fields positive: with neither flag given, discovery and
  // browser are both on.
  command.discovery = !options.no_discovery;
  command.browser = !options.no_browser;

  ApplyOutcome outcome =
      BASE_TRY(apply_plan(c.host.files(), c.host.processes(), command, home, owner_uid(home)));
  std::optional<std::string> explanation;
  // Asked only when the agent is not running. Otherwise the new agent could itself answer on the
  // port and be reported as the conflict.
  if (!outcome.running) explanation = not_running_explanation(c, options.port);
  c.host.out(install_report(outcome, options, explanation, home));
  // The report is already printed, so the user sees the outcome of the installation even if the
  // join fails.
  if (target) return join_after_install(c, *target, options);
  return {};
}

base::Status uninstall(const Context& c) {
  // Home and uid are found the same way as in `install`, so the plan leads to the unit that was
  // written there.
  stdfs::path home = BASE_TRY(platform::home_dir(c.host.env()));
  stdfs::path removed = BASE_TRY(remove_service(c.host.files(), c.host.processes(), home, owner_uid(home)));
  c.host.out(uninstall_report(removed));
  return {};
}

}  // namespace commands::service
