/*
 * Starts corvanectl with posix_spawn and follows the child through waitpid, its output files and
 * /proc. AgentProcess keeps the pid and, once poll has reaped the child, its status; the waiting
 * methods are loops that call poll and sleep 10 ms between tries. An empty status_ means the pid
 * still belongs to this child, and signalling depends on that.
 */
#include "support/agent_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/paths.hpp"

namespace testsupport {

// The error_code overloads keep a vanished process from throwing: the loop ends and the count so
// far, 0 if the directory never opened, is returned.
std::size_t descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

std::size_t resident_kb(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  // Skips the six characters of "VmRSS:"; stoul passes over the padding and stops before the unit.
  // A zombie has no such line and gives 0.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

pid_t spawn_corvanectl(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        const std::filesystem::path& out, const std::filesystem::path& err, int stdin_fd,
                        const std::vector<std::string>& wrapper) {
  // With a wrapper, its program becomes argv[0], the path that is started; posix_spawn does not
  // search PATH for it.
  std::vector<std::string> argv_s = wrapper;
  argv_s.push_back(CORVANECTL_EXE);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv_s, so argv_s must not change between here and
  // the spawn. The same holds for envp and env_s.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    // Has to come before the close of descriptors from 3 up, which would otherwise take stdin_fd
    // away first.
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing of the test's own: what the child holds beyond these it opened itself.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with SIGINT at its default effect whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  // An ignored signal stays ignored across exec, so without this the child would inherit an
  // ignored SIGPIPE.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // The blocked mask also survives exec; an empty one lets the signals a test sends reach the
  // child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start corvanectl");
  return pid;
}

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& dir, const std::vector<std::string>& wrapper)
    : out_(dir / "agent.stdout"), err_(dir / "agent.stderr") {
  pid_ = spawn_corvanectl(args, env, out_, err_, -1, wrapper);
}

AgentProcess::~AgentProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so
  // nothing is killed. Otherwise the waitpid after SIGKILL leaves no zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// A child can be reaped only once, so the result is kept for later calls. Exit code 3 is stored as
// 3, an end by SIGKILL as -9.
bool AgentProcess::poll() {
  if (status_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return true;
}

bool AgentProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (err().find(text) != std::string::npos) return true;
    // Reads the file again after the exit, because the child may have written the text between the
    // first look and its end.
    if (poll()) return err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string AgentProcess::err() const { return read_file(err_); }
std::string AgentProcess::out() const { return read_file(out_); }

void AgentProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

bool AgentProcess::wait_for_handler(int sig, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !poll()) {
    std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    auto at = status.find("SigCgt:");
    if (at != std::string::npos) {
      unsigned long long mask = std::stoull(status.substr(at + 7, status.find('\n', at) - at - 7), nullptr, 16);
      // Signal n is bit n - 1 of the hexadecimal mask: SIGTERM, 15, is bit 14, or 0x4000.
      if (mask & (1ULL << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!poll() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop polls before it looks at the clock, so even a zero limit reports a child that has
  // already ended.
  return status_;
}

std::map<std::string, std::string> agent_env(const std::filesystem::path& dir, const std::string& path) {
  return {{"CORVANECTL_CONFIG_DIR", (dir / "config").string()},
          {"HOME", (dir / "home").string()},
          {"PATH", path},
          {"LANG", "C.UTF-8"}};
}

}  // namespace testsupport
