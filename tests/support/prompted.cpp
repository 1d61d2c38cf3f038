/*
 * Drives a child through a pipe to its input and two files that collect its output. Waiting means
 * rereading a file and polling for exit every 10 ms until a deadline. The exit status is stored
 * the first time it is seen, and the waits and the destructor rely on it to know that the child is
 * already reaped.
 */
#include "support/prompted.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/agent_process.hpp"
#include "support/paths.hpp"

namespace testsupport {

PromptedProcess::PromptedProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                 const std::filesystem::path& dir, const std::string& name,
                                 const std::vector<std::string>& wrapper)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
  int fds[2];
  // Close-on-exec keeps the write end out of spawned programs; a copy held there would stop
  // close_input from signalling end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("could not make a pipe");
  input_ = fds[1];
  try {
    pid_ = spawn_corvanectl(args, env, out_, err_, fds[0], wrapper);
  } catch (...) {
    ::close(fds[0]);
    throw;
  }
  ::close(fds[0]);
}

PromptedProcess::~PromptedProcess() {
  close_input();
  // A stored status means the pid was reaped and may belong to another process by now, so it must
  // not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void PromptedProcess::send(const std::string& text) {
  std::string_view rest = text;
  // A write may take only part of the text, so the loop goes on with the rest. After close_input
  // this does nothing.
  while (input_ >= 0 && !rest.empty()) {
    ssize_t n = ::write(input_, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PromptedProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool PromptedProcess::poll() {
  if (status_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  // Exit code 3 is stored as 3, death by SIGKILL as -9.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return true;
}

bool PromptedProcess::wait_for(const std::filesystem::path& file, const std::string& text,
                               std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The whole file is searched each time, so text printed before this call matches too.
    if (read_file(file).find(text) != std::string::npos) return true;
    // Read once more after the exit, since the child may have written its last output between the
    // read above and the poll.
    if (poll()) return read_file(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool PromptedProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(out_, text, limit);
}
bool PromptedProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(err_, text, limit);
}
std::string PromptedProcess::out() const { return read_file(out_); }
std::string PromptedProcess::err() const { return read_file(err_); }

std::optional<int> PromptedProcess::wait_exit(std::chrono::milliseconds limit) {
  // Even a zero limit polls once here, whereas wait_for then returns false without reading.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!poll() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return status_;
}

}  // namespace testsupport
