#pragma once
// This node's live facts as the fleet reports them: its health sample and the recipe its
// running launch serves. Both sources start external programs and wait for them, so the
// agent calls them on its blocking pool, never on an I/O worker.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime/clock.hpp"
#include "core/io/fs.hpp"
#include "core/io/process.hpp"
#include "core/telemetry.hpp"
#include "protocol/fleet/node.hpp"

namespace fleet::vitals {

class VitalsSource {
 public:
  virtual ~VitalsSource() = default;
  virtual node::NodeVitals vitals() = 0;
};

class RunningSource {
 public:
  virtual ~RunningSource() = default;
  // The recipe label of the launch running on this node; nothing when none runs.
  virtual std::optional<std::string> running() = 0;
};

// The container runtime's health probe: `docker info --format {{.ServerVersion}}`.
std::vector<std::string> docker_probe_argv();
// The managed containers' recipe labels: `docker ps` filtered on the managed label.
std::vector<std::string> running_probe_argv();

class SystemVitals final : public VitalsSource {
 public:
  // Probes the accelerator once; the disk figure is the free space of the file system that
  // holds `state_dir`, and uptime counts from now on `clock`.
  SystemVitals(io::process::SharedProcessRunner runner, io::fs::SharedFileSystem files,
               std::filesystem::path state_dir,
               runtime::SharedClock clock = runtime::std_clock(),
               std::filesystem::path meminfo = "/proc/meminfo");

  node::NodeVitals vitals() override;
  const telemetry::DeviceCaps& caps() const { return caps_; }

 private:
  io::process::SharedProcessRunner runner_;
  io::fs::SharedFileSystem files_;
  std::filesystem::path state_dir_;
  runtime::SharedClock clock_;
  std::filesystem::path meminfo_;
  telemetry::DeviceCaps caps_;
  runtime::Clock::time_point started_;
};

class DockerRunning final : public RunningSource {
 public:
  explicit DockerRunning(io::process::SharedProcessRunner runner) : runner_(std::move(runner)) {}
  // Only the first managed container listed counts: a node reports one recipe of its own.
  // A runtime that does not answer reads as nothing running.
  std::optional<std::string> running() override;

 private:
  io::process::SharedProcessRunner runner_;
};

}  // namespace fleet::vitals
