/*
 * Launches supervised children with posix_spawn and turns their wait status into an `Exit`.
 * `start` finds the program on the child's own PATH, queues the descriptor and directory changes,
 * builds the environment and returns the pid. The caller passes that `Child` to `try_wait` or
 * `wait`; the call that yields an `Exit` has reaped the process, so the pid must not be waited on
 * or signalled afterwards. No state is kept here between calls.
 */
#include "core/io/spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "core/io/fs.hpp"
#include "core/io/posix_spawn.hpp"

namespace io::spawn {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDefaultPath = "/usr/bin:/bin";

// The regular-file test matters because a directory can pass X_OK too; stat follows symlinks, so a
// link to a program counts.
bool is_executable_file(const stdfs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// The environment as the child sees it: the last value of each name, in first-seen order.
std::vector<std::string> flatten(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  // Keys are views into the names in `env`, which outlives the map. A=1, B=2, A=3 gives A=3, B=2:
  // the second A finds index 0 and overwrites that slot.
  std::map<std::string_view, std::size_t> index;
  for (const auto& [name, value] : env) {
    std::string entry = fmt::format("{}={}", name, value);
    auto [it, fresh] = index.try_emplace(name, out.size());
    if (fresh)
      out.push_back(std::move(entry));
    else
      out[it->second] = std::move(entry);
  }
  return out;
}

// Exactly one field is set for an ended child: exit status 3 gives code 3, death by SIGKILL gives
// signal 9 and no code, so `success` is false.
Exit exit_of(int status) {
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

base::Error wait_failed(pid_t pid, int err) {
  return io::fs::os_error(err).context(fmt::format("waiting for process {}", static_cast<long>(pid)));
}

}  // namespace

std::optional<stdfs::path> resolve(const std::string& program,
                                   const std::vector<std::pair<std::string, std::string>>& env,
                                   const stdfs::path& cwd) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is returned unchecked; if it doesn't exist, the error comes from
  // posix_spawn in `start`.
  if (program.find('/') != std::string::npos) return stdfs::path(program);
  std::string_view path = kDefaultPath;
  for (const auto& [name, value] : env)
    if (name == "PATH") path = value;  // the last one is what the child sees
  // With PATH "/a::/b" the entries tried are "/a", "" and "/b"; the empty one leaves the bare
  // program name, which is then joined to `cwd`. The last entry has no colon, so substr takes the
  // whole rest.
  while (true) {
    std::size_t colon = path.find(':');
    stdfs::path dir(std::string(path.substr(0, colon)));
    stdfs::path candidate = dir / program;
    stdfs::path located = candidate.is_absolute() || cwd.empty() ? candidate : cwd / candidate;
    if (is_executable_file(located)) return located;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

base::Result<Child> start(const Spec& spec) {
  if (spec.argv.empty()) return base::fail(base::Error("empty argv"));
  auto failed = [&](int err) {
    return base::fail(io::fs::os_error(err).context(fmt::format("failed to run `{}`", spec.argv.front())));
  };
  auto program = resolve(spec.argv.front(), spec.env, spec.cwd);
  if (!program) return failed(ENOENT);

  posix::FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (spec.log_fd >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), spec.log_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they are added: descriptor 1 must be set before 2 copies it, and
  // both copies must precede the closing of everything from 3 up, which includes a log descriptor
  // in that range.
  if (spec.err_fd && *spec.err_fd >= 0)
    posix_spawn_file_actions_adddup2(fa.get(), *spec.err_fd, 2);
  else
    posix_spawn_file_actions_adddup2(fa.get(), 1, 2);
  // The child runs code from outside (a commit's build); it must not inherit the agent's
  // sockets or key files, even ones opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), spec.cwd.c_str());

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `envp` points into these strings, so they must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<std::string> env = flatten(spec.env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix::SpawnAttr attr(/*own_group=*/true);
  pid_t pid = 0;
  // The path is already resolved, so no PATH search happens here; argv[0] remains the name the
  // caller gave. The error is the return value, not errno.
  if (int rc = posix_spawn(&pid, program->c_str(), fa.get(), attr.get(), argv.data(), envp.data())) return failed(rc);
  return Child{pid};
}

base::Result<std::optional<Exit>> try_wait(const Child& child) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return base::fail(wait_failed(child.pid, errno));
  // Zero from waitpid under WNOHANG means the child still runs: a success holding no `Exit`,
  // distinct from a failed wait.
  if (r == 0) return std::optional<Exit>();
  return std::optional<Exit>(exit_of(status));
}

base::Result<Exit> wait(const Child& child) {
  int status = 0;
  // A signal handler can interrupt the blocking wait, so EINTR retries; any other error, such as
  // ECHILD for a child already reaped, is returned.
  while (waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(wait_failed(child.pid, errno));
  }
  return exit_of(status);
}

}  // namespace io::spawn
