#pragma once
// The host context: the one seam between this program and the machine it runs on. Files,
// processes, the environment, the clock, standard output and error, free space and network
// probes are all reached through it; the process entry makes the standard one, tests hand in
// a fake, and nothing below the entry makes a real one for itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "core/io/env.hpp"
#include "core/io/fs.hpp"
#include "core/io/process.hpp"
#include "core/platform.hpp"

namespace io::context {

class HostContext {
 public:
  virtual ~HostContext() = default;

  virtual io::fs::FileSystem& files() = 0;
  // The same files as a handle for what keeps reading through them (a registry's recipes);
  // it owns nothing, so it must not outlive this context.
  io::fs::SharedFileSystem shared_files() { return io::fs::SharedFileSystem(io::fs::SharedFileSystem(), &files()); }
  virtual io::process::ProcessRunner& processes() = 0;
  // The environment as captured at start-up.
  virtual const io::env::Environment& env() const = 0;

  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;

  // Standard output and error, written through at once so that the terminal shows each
  // notice ahead of the output of any child started after it.
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // The first failure to write standard output, if any: a closed pipe or a full disk shows
  // here even though every write after it returned.
  virtual std::optional<base::Error> out_failure() const = 0;

  // Free bytes for unprivileged use on the volume holding `path` or its nearest existing
  // ancestor; nothing when it cannot be measured.
  virtual std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) = 0;
  // Whether a TCP connection to 127.0.0.1:`port` opens within `timeout`; closed at once.
  virtual bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout) = 0;
  // The same probe, telling why it failed: the system's error when no connection opened.
  virtual base::Status connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) = 0;
  // The real user and group ids of this process.
  virtual std::optional<platform::PosixUser> user() = 0;
  // The arguments of each process running on this machine that this account can see, as it
  // was started; none where they cannot be listed (this default, and hosts without /proc).
  virtual std::vector<std::vector<std::string>> command_lines() { return {}; }
};

// The machine itself: real files and processes, the terminal and the system clock. The
// environment is the one given, captured before any thread started.
class StdHostContext final : public HostContext {
 public:
  explicit StdHostContext(io::env::Environment env) : env_(std::move(env)) {}

  io::fs::FileSystem& files() override { return files_; }
  io::process::ProcessRunner& processes() override { return processes_; }
  const io::env::Environment& env() const override { return env_; }
  std::chrono::system_clock::time_point now() override;
  void sleep(std::chrono::milliseconds duration) override;
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  std::optional<base::Error> out_failure() const override { return out_failure_; }
  std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) override;
  bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout) override;
  base::Status connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) override;
  std::optional<platform::PosixUser> user() override;
  std::vector<std::vector<std::string>> command_lines() override;

 private:
  io::env::Environment env_;
  io::fs::StdFileSystem files_;
  io::process::StdProcessRunner processes_;
  std::optional<base::Error> out_failure_;
};

// Whether a TCP connection to 127.0.0.1:`port` opens within `timeout`; closed at once.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);
// The same, with the system's error ("Connection refused (os error 111)", a timeout as
// "Connection timed out") when it does not open.
base::Status loopback_connect(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace io::context
