#pragma once
// Long-running children that the caller supervises: an engine build or a benchmark run.
// Unlike `ProcessRunner`, which waits for a program and captures its output, a spawned
// child gets exactly the environment it is given, works in its own directory, writes both
// output streams to one log descriptor, leads a process group of its own (so it and its
// descendants can be stopped together), and is polled without blocking.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace io::spawn {

struct Spec {
  // Program first; a name without a slash is looked up on the PATH of `env`, never on
  // this process's own PATH.
  std::vector<std::string> argv;
  // The child's whole environment, applied in order: a later pair replaces an earlier one
  // of the same name. Nothing of this process's environment is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory; empty keeps this process's.
  std::filesystem::path cwd;
  // Receives standard output and standard error; -1 sends both to the null device.
  int log_fd = -1;
  // When set, receives standard error in place of `log_fd` (a caller that must tell the
  // two streams apart).
  std::optional<int> err_fd;
};

// How a child ended: its exit status, or the signal that ended it.
struct Exit {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

struct Child {
  pid_t pid = 0;
};

// The path `program` names for a child with this environment and working directory:
// itself when it holds a slash, else the first executable regular file of that name in
// the directories of the environment's PATH ("/usr/bin:/bin" when it has none). Empty and
// relative PATH entries count from `cwd`, as exec would count them in the child.
std::optional<std::filesystem::path> resolve(const std::string& program,
                                             const std::vector<std::pair<std::string, std::string>>& env,
                                             const std::filesystem::path& cwd);

// Starts the child with standard input from the null device and every descriptor above
// standard error closed in it. Fails when the program cannot be found or started.
base::Result<Child> start(const Spec& spec);

// The child's end when it has ended (reaping it), nothing while it runs.
base::Result<std::optional<Exit>> try_wait(const Child& child);
// Blocks until the child ends and reaps it.
base::Result<Exit> wait(const Child& child);

}  // namespace io::spawn
