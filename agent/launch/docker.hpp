#pragma once
// The launcher over the `docker` client: a recipe and a client's settings become a
// container command through the one translation, and every `docker` call goes through the
// shared process runner as an argument vector.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/launch/control.hpp"
#include "agent/launch/launcher.hpp"
#include "core/docker/command.hpp"
#include "core/host.hpp"
#include "core/io/process.hpp"

namespace launcher::docker {

// How long one `docker` child may run before it is stopped with everything it started, so
// that a daemon that never answers cannot hold a blocking thread for good. The removal
// before a launch counts as a stop.
struct ChildLimits {
  std::chrono::milliseconds launch{};
  std::chrono::milliseconds stop{};
  std::chrono::milliseconds running{};
};

// A little longer than launch control waits for each job, so that the caller hears the
// job's own time-out and the child is stopped just after.
ChildLimits child_limits(const control::JobLimits& jobs);

class DockerLauncher final : public Launcher {
 public:
  DockerLauncher(host::HostSnapshot snapshot, io::process::SharedProcessRunner processes,
                 ChildLimits limits = child_limits(control::JobLimits{}))
      : snapshot_(std::move(snapshot)), processes_(std::move(processes)), limits_(limits) {}

  // The recipe's container command (single node, rootless policy), or `not_launchable`.
  base::Result<::docker::command::DockerCommand, AgentError> command(const recipe::Recipe& recipe,
                                                                     const settings::SettingMap& settings) const;

  base::Result<Preview, AgentError> preview(const recipe::Recipe& recipe,
                                            const settings::SettingMap& settings) const override;
  base::Result<Started, AgentError> launch(const recipe::Recipe& recipe,
                                           const settings::SettingMap& settings) const override;
  base::Result<void, AgentError> stop(const std::string& recipe) const override;
  base::Result<std::vector<msg::RunningLaunch>, AgentError> running() const override;

 private:
  host::HostSnapshot snapshot_;
  io::process::SharedProcessRunner processes_;
  ChildLimits limits_;
};

// "http://localhost:{port}/v1" from the first `--port` pair of the engine arguments;
// nothing without one or for port "0".
std::optional<std::string> endpoint(const std::vector<std::string>& engine_args);

// The rows of `docker ps --format "{{.Names}}\t{{.Status}}"`, in order.
std::vector<msg::RunningLaunch> parse_running(std::string_view listing);

}  // namespace launcher::docker
