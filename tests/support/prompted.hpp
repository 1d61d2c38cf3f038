#pragma once
// Test support: the built corvanectl as a child that asks the person something: its
// standard input is a pipe the test writes answers into, its output goes to files, and
// every wait is bounded. The destructor kills a child that is still running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class PromptedProcess {
 public:
  // Starts corvanectl with `args` and exactly `env`; output goes to `dir`/`name`.out and .err.
  // `wrapper` as for `spawn_corvanectl`.
  PromptedProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& dir, const std::string& name,
                  const std::vector<std::string>& wrapper = {});
  ~PromptedProcess();
  PromptedProcess(const PromptedProcess&) = delete;
  PromptedProcess& operator=(const PromptedProcess&) = delete;

  // Writes `text` to the child's standard input.
  void send(const std::string& text);
  void close_input();
  // Wait (at most `limit`) until the output holds `text`, or the child exited.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;
  // The exit status, -signal when a signal ended it, or nothing when it still ran at `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool poll();
  bool wait_for(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit);
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace testsupport
