#pragma once
// The Windows plan: a hidden Task Scheduler task that starts the agent at the user's log-on,
// registered, started, checked and removed through PowerShell.

#include <filesystem>
#include <string>

#include "cli/service/plan.hpp"

namespace service::plan::windows {

// The scheduled-task plan; the command's log file is always the task's own log path.
ServicePlan plan(const ServiceCommand& command, const std::filesystem::path& home);
// <home>\AppData\Local\corvanectl\corvanectl-agent.log
std::filesystem::path log_path(const std::filesystem::path& home);
// powershell -NoProfile -NonInteractive -Command SCRIPT
Argv powershell(std::string script);
// The arguments quoted for a Windows command line, joined by single spaces.
std::string quote_args(const Argv& arguments);

}  // namespace service::plan::windows
