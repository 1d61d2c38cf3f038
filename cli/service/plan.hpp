#pragma once
// Service plans: everything that differs between the per-user service managers (systemd on
// Linux, launchd on macOS, the Task Scheduler on Windows) as one value: where the definition
// file goes, its text, and the commands that start, check and remove the agent. Building a
// plan reads nothing and starts nothing, so every platform's plan can be built on any host.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace service::plan {

using Argv = std::vector<std::string>;

enum class ServiceKind { Systemd = 0, Launchd = 1, ScheduledTask = 2 };

inline constexpr const char* kServiceName = "corvanectl-agent";
inline constexpr const char* kUnitName = "corvanectl-agent.service";
inline constexpr const char* kLogName = "corvanectl-agent.log";
inline constexpr const char* kLaunchdLabel = "com.corvane.corvanectl-agent";
// The control page's origin: the one the browser channel admits (agent/browser/guard.hpp).
inline constexpr const char* kControlPageOrigin = "https://app.corvanectl.dev";

// The agent invocation a service starts: `corvanectl agent run` with the install's options.
struct ServiceCommand {
  std::filesystem::path program;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> log_file;
  std::uint16_t port = 0;
  bool client = false;
  bool discovery = true;
  bool browser = true;

  // program [--config-dir DIR] agent run --port N [--client] [--no-discovery] [--no-browser]
  // [--log-file PATH]
  Argv argv() const;
};

struct ServicePlan {
  std::filesystem::path unit_path;
  std::string unit_text;
  std::vector<Argv> pre_steps;     // failures ignored
  std::vector<Argv> start_steps;   // the first failure ends the install
  Argv verify;                     // exit status 0: the agent runs
  std::vector<Argv> linger_steps;  // failures become notes
  std::vector<Argv> remove_steps;  // failures ignored
  ServiceKind kind = ServiceKind::Systemd;

  // The plan of one service manager. `uid` names launchd's per-user domain; the Windows plan
  // ignores it. Fails only for a systemd unit whose command line holds a line feed, which a
  // unit file cannot carry.
  static base::Result<ServicePlan> for_os(ServiceKind kind, const ServiceCommand& command,
                                          const std::filesystem::path& home, std::uint32_t uid);
  // This platform's plan around a placeholder command: for its unit path, remove steps and kind.
  static ServicePlan for_host(const std::filesystem::path& home, std::uint32_t uid);
};

// The kind of service manager of the platform this program is built for.
ServiceKind host_kind();

// Path text as the plans write it: its display form, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// `&`, `<` and `>` escaped, in that order; quotes are left alone.
std::string xml_escape(std::string_view text);
// One "    <string>{}</string>" line per argument, each XML-escaped, each ending in a line feed.
std::string plist_argument_lines(const Argv& arguments);
// The `ExecStart=` text. Arguments that are empty or hold white space, a double or single
// quote or a backslash are double-quoted with backslashes doubled and quotes escaped. systemd would
// expand `%` (everywhere) and `$` (in the arguments after the program), so those are doubled
// there. A line feed ends a unit-file line and cannot be quoted, so an argument holding one
// is refused.
base::Result<std::string> systemd_quote_args(const Argv& arguments);
// systemctl --user WORDS…
Argv systemctl_user(std::initializer_list<std::string_view> words);

}  // namespace service::plan
