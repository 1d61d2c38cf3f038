#pragma once
// `agent install` and `agent uninstall`: put the agent under this platform's per-user service
// manager through the steps of a service plan, check that it runs, explain why when it does
// not, and take it away again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/agent.hpp"
#include "cli/commands/context.hpp"
#include "cli/service/plan.hpp"
#include "base/result.hpp"
#include "core/io/fs.hpp"
#include "core/io/process.hpp"

namespace commands::service {

struct ApplyOutcome {
  std::filesystem::path unit_path;
  std::vector<std::string> notes;  // from failed linger steps, in step order
  bool running = false;            // the plan's check succeeded
  ::service::plan::ServiceKind kind = ::service::plan::ServiceKind::Systemd;
};

base::Status install(const Context& c, const args::AgentInstallArgs& options);
base::Status uninstall(const Context& c);

// The definition file of this platform's plan when `exists` holds for it.
std::optional<std::filesystem::path> installed_unit_path(const std::function<bool(const std::filesystem::path&)>& exists,
                                                         const std::filesystem::path& home, std::uint32_t uid);
// The user id owning `path` (links followed); 0 when it cannot be read.
std::uint32_t owner_uid(const std::filesystem::path& path);

// Writes and starts this platform's plan for `command`.
base::Result<ApplyOutcome> apply_plan(io::fs::FileSystem& fs, io::process::ProcessRunner& runner,
                                      const ::service::plan::ServiceCommand& command,
                                      const std::filesystem::path& home, std::uint32_t uid);
// Stops and unregisters this platform's service and deletes its definition; the path removed.
base::Result<std::filesystem::path> remove_service(io::fs::FileSystem& fs, io::process::ProcessRunner& runner,
                                                   const std::filesystem::path& home, std::uint32_t uid);

// The first non-blank line of `err`, else of `out`, trimmed; "no output" when both have none.
std::string first_output_line(std::string_view err, std::string_view out);

// Why an installed agent may not be running, as far as can be seen from here: the
// configuration directory's problem, or something else holding the port; nothing otherwise.
std::optional<std::string> not_running_explanation(const Context& c, std::uint16_t port);

// The report `agent install` prints after applying a plan (without the join part).
// `explanation` is what `not_running_explanation` found; `home` places the Windows log.
std::string install_report(const ApplyOutcome& outcome, const args::AgentInstallArgs& options,
                           const std::optional<std::string>& explanation, const std::filesystem::path& home);

// The report `agent uninstall` prints.
std::string uninstall_report(const std::filesystem::path& unit_path);

}  // namespace commands::service
