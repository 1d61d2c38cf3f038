#pragma once
// Test support: the built corvanectl as a long-running child (an agent), with its own
// environment, its output captured in files, and bounded waits for what it prints and for
// its exit. The destructor kills a child that is still running.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.hpp"

namespace testsupport {

// How many descriptors process `pid` holds.
std::size_t descriptors(pid_t pid);
// Its resident memory, in kB.
std::size_t resident_kb(pid_t pid);

// Starts corvanectl with `args` and exactly `env`: standard input from `stdin_fd` (/dev/null
// when negative), output into the files `out` and `err`, SIGINT and SIGPIPE at their default
// effect. A `wrapper` (an absolute program path and its arguments, such as `ip netns exec NAME`)
// runs first and is expected to exec corvanectl in the same process. Throws when it cannot start.
pid_t spawn_corvanectl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::filesystem::path& out, const std::filesystem::path& err, int stdin_fd = -1,
                       const std::vector<std::string>& wrapper = {});

class AgentProcess {
 public:
  // Starts corvanectl with `args`; the environment is exactly `env`. Output goes to files
  // in `dir`. `wrapper` as for `spawn_corvanectl`.
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& dir, const std::vector<std::string>& wrapper = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Waits (at most `limit`) until standard error contains `text`, or the child exited.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string err() const;
  std::string out() const;
  pid_t pid() const { return pid_; }

  void signal(int sig);
  // Waits (at most `limit`) until the child has a handler for `sig` (Linux /proc).
  bool wait_for_handler(int sig, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit status, -signal when a signal ended it, or nothing when it still ran at `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
  bool poll();
};

// The environment an agent under test gets: its own config dir and home, and `path` as PATH.
std::map<std::string, std::string> agent_env(const std::filesystem::path& dir, const std::string& path);

}  // namespace testsupport
