#pragma once
// The process seam: every program the tool starts goes through `ProcessRunner`, from an
// argument vector and never through a shell, so no text from outside can become a command.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace io::process {

// What `run` collected from a finished program. `code` is its exit status (0 to 255),
// or -1 when a signal ended it.
struct ProcessOutput {
  std::string stdout;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr;
  int code = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv (program first, looked up on PATH when it has no slash) with standard input
  // empty and both output streams captured; an error only when the program cannot start.
  virtual base::Result<ProcessOutput> run(const std::vector<std::string>& argv) = 0;
  // Runs argv with this process's standard streams handed to it; the exit code, -1 for a signal.
  virtual base::Result<int> run_streaming(const std::vector<std::string>& argv) = 0;
  // As `run`, but a program still running after `limit` is ended, with everything it
  // started, and the result is an error saying so. Runners whose programs cannot hang run
  // it as `run`.
  virtual base::Result<ProcessOutput> run_within(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds limit) {
    (void)limit;
    return run(argv);
  }
  // For a process on its way out: ends every program `run_within` still waits for, with
  // everything it started (SIGTERM to its group, SIGKILL to what is left after `grace`), and
  // starts none under a limit from then on. Such programs lead groups of their own, so a
  // terminal's ctrl-c never reaches them; without this a hung probe outlives the process.
  // Runners whose programs cannot outlive them do nothing.
  virtual void end_all(std::chrono::milliseconds grace) { (void)grace; }
};

using SharedProcessRunner = std::shared_ptr<ProcessRunner>;

// The groups that `StdProcessRunner::run_within` leads and has not reaped yet (process.cpp).
class LiveGroups;

// Starts real processes. Children get every signal back at its default disposition and an
// empty signal mask, whatever this process ignores or blocks (the tool ignores SIGPIPE).
class StdProcessRunner final : public ProcessRunner {
 public:
  StdProcessRunner();
  ~StdProcessRunner() override;
  StdProcessRunner(const StdProcessRunner&) = delete;
  StdProcessRunner& operator=(const StdProcessRunner&) = delete;
  base::Result<ProcessOutput> run(const std::vector<std::string>& argv) override;
  base::Result<int> run_streaming(const std::vector<std::string>& argv) override;
  // The program leads a process group of its own; past `limit` the group gets SIGTERM and,
  // after a short grace, SIGKILL, and is reaped before the error returns, so a wedged
  // program never holds the calling thread longer than the limit and the grace. The kernel
  // kills the program when this process dies, by whatever signal, even one it never handles.
  base::Result<ProcessOutput> run_within(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds limit) override;
  // A program under a limit that is still running when this is called is ended before it
  // returns, as far as signals can end it: one stuck in the kernel gets SIGKILL and is not
  // waited for. A later `run_within` fails with `stopping` and starts nothing.
  void end_all(std::chrono::milliseconds grace) override;

 private:
  std::unique_ptr<LiveGroups> groups_;
};

// "`{program}` was not started: this process is stopping".
base::Error stopping(const std::string& program);

// "`{program}` did not finish within {limit} and was stopped".
base::Error timed_out(const std::string& program, std::chrono::milliseconds limit);

}  // namespace io::process
