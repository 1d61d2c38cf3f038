#include "core/io/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/fd.hpp"
#include "base/may_block.hpp"
#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/io/posix_spawn.hpp"

extern char** environ;

namespace io::process {

// A leader stays here until the moment before it is reaped: while it is unreaped its id
// cannot be handed to another process, so a signal to the group never reaches a stranger.
class LiveGroups {
 public:
  // Starts a program through `spawn` (0 or an errno) and keeps its group, unless the
  // runner is stopping (ESHUTDOWN). One lock over both, so that `end_all` misses no program
  // started while it ran.
  template <class Spawn>
  int start(pid_t& pid, Spawn spawn) {
    std::lock_guard lock(mu_);
    if (closed_) return ESHUTDOWN;
    if (int rc = spawn(pid)) return rc;
    live_.insert(pid);
    return 0;
  }

  void forget(pid_t pid) {
    std::lock_guard lock(mu_);
    live_.erase(pid);
    gone_.notify_all();
  }

  void end_all(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (pid_t group : live_) kill(-group, SIGTERM);
    // The runs waiting on these programs see them end and reap them, each leaving the set.
    gone_.wait_for(lock, grace, [this] { return live_.empty(); });
    for (pid_t group : live_) kill(-group, SIGKILL);
  }

 private:
  std::mutex mu_;
  std::condition_variable gone_;
  std::set<pid_t> live_;
  bool closed_ = false;
};

namespace {

using posix::FileActions;
using posix::SpawnAttr;

using base::Fd;

base::Error start_failed(const std::vector<std::string>& argv, int err) {
  return io::fs::os_error(err).context(fmt::format("failed to run `{}`", argv.front()));
}

using Steady = std::chrono::steady_clock;

// How long a program past its limit has to end after SIGTERM before it gets SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{1000};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  return cargv;
}

// Starts argv; 0 or the errno of the failure.
int spawn(pid_t& pid, const std::vector<std::string>& argv, const posix_spawn_file_actions_t* fa) {
  std::vector<char*> cargv = c_argv(argv);
  SpawnAttr attr;
  return posix_spawnp(&pid, cargv[0], fa, attr.get(), cargv.data(), environ);
}

// `fd` as descriptor `target` of the child, kept across exec.
void hand_over(int fd, int target) {
  if (fd == target) ::fcntl(fd, F_SETFD, 0);
  else ::dup2(fd, target);
}

// The forked child of `spawn_tied`, up to its exec. Another thread may have held any lock at
// the fork, so only calls that take none are made here.
[[noreturn]] void exec_tied(char* const* argv, int out_fd, int err_fd, int report_fd, pid_t parent) {
  // Every handler of this process goes before the signals it blocked for the fork come through;
  // what it ignores goes too, or it would stay ignored in the new program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL) ::sigaction(sig, &dfl, nullptr);
  }
  ::setpgid(0, 0);
  // The kernel kills the child when the thread that forked it ends, as every thread does when
  // this process dies, however it dies. A parent that died before this took effect has
  // handed the child to another already: there is nobody left to wait for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) hand_over(null, 0);
  hand_over(out_fd, 1);
  hand_over(err_fd, 2);
  // The report pipe is close-on-exec already, as every descriptor above the standard streams
  // becomes here.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit open_files{};
    const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY
                             ? open_files.rlim_cur
                             : 65536;
    for (rlim_t fd = 3; fd < limit; ++fd)
      if (static_cast<int>(fd) != report_fd) ::close(static_cast<int>(fd));
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(argv[0], argv);
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Starts argv as `spawn` does, the child leading a process group of its own and killed by
// the kernel when this process dies: its group keeps it from a terminal's ctrl-c, and
// nothing else would end it after a kill the process cannot handle (SIGKILL, or any signal
// before it handles one). 0 or the errno of the failure, once the program runs. The kernel
// ties the child to the forking thread, not the process: the caller waits on this thread
// until the child is reaped.
int spawn_tied(pid_t& pid, const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> cargv = c_argv(argv);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  Fd report_r(report[0]), report_w(report[1]);
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) exec_tied(cargv.data(), out_fd, err_fd, report_w.get(), parent);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return fork_err;
  report_w.reset();
  // End of file: the exec succeeded and closed the pipe; an errno: it failed.
  int err = 0;
  ssize_t got = 0;
  while ((got = ::read(report_r.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof err)) {
    pid = child;
    return 0;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return err;
}

int code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int wait_code(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return code_of(status);
}

// Milliseconds left until `deadline` for poll, rounded up so that it never wakes early and
// spins; -1 without a deadline.
int poll_timeout(std::optional<Steady::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Sleeps until the child has ended or `deadline` has come; false when the kernel has no
// process descriptors, and the caller must poll.
bool wait_exit(pid_t pid, Steady::time_point deadline) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return false;
  pollfd p{pidfd.get(), POLLIN, 0};
  while (Steady::now() < deadline) {
    int n = poll(&p, 1, poll_timeout(deadline));
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return false;
  }
  return true;
}

// Whether the child has ended, leaving it unreaped; one that is not our child any more counts
// as ended, since there is nothing left to wait for.
bool has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;
  }
}

// Reaps a group leader that has ended, taking it out of the live groups first.
int reap(pid_t pid, LiveGroups& groups) {
  groups.forget(pid);
  return wait_code(pid);
}

// The exit code once the child has ended, nothing when it still runs at `deadline`. Output
// has already ended, so this is a program closing its streams before it exits: the wait is
// short, and spent asleep on the child's descriptor rather than in a polling loop.
std::optional<int> reap_until(pid_t pid, Steady::time_point deadline, LiveGroups& groups) {
  const bool waited = wait_exit(pid, deadline);
  for (;;) {
    if (has_ended(pid)) return reap(pid, groups);
    if (waited || Steady::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Blocks until the child has ended, then reaps it as `reap` does.
int reap_when_ended(pid_t pid, LiveGroups& groups) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return reap(pid, groups);
}

// Reads both pipes to their end together, so a child that fills one while we wait on the
// other cannot stall. False when `deadline` came first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::optional<Steady::time_point> deadline = std::nullopt) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  int open_count = 2;
  while (open_count > 0) {
    if (deadline && Steady::now() >= *deadline) return false;
    int n = poll(fds, 2, poll_timeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_count;
      }
    }
  }
  return true;
}

// Whatever a library opened without close-on-exec stays out of the child: a helper that
// outlives it (a `docker` plugin, a daemon it starts) would otherwise hold the agent's
// listening ports and files after the agent has gone.
void only_standard_streams(FileActions& fa) { posix_spawn_file_actions_addclosefrom_np(fa.get(), 3); }

// Pipes for both output streams and the file actions that hand their write ends to the
// child, standard input from the null device.
struct Pipes {
  Fd out_r, out_w, err_r, err_w;
  FileActions fa;
};

std::optional<int> open_pipes(Pipes& p) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
  p.out_r.reset(out_pipe[0]);
  p.out_w.reset(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
  p.err_r.reset(err_pipe[0]);
  p.err_w.reset(err_pipe[1]);
  posix_spawn_file_actions_addopen(p.fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(p.fa.get(), p.out_w.get(), 1);
  posix_spawn_file_actions_adddup2(p.fa.get(), p.err_w.get(), 2);
  only_standard_streams(p.fa);
  return std::nullopt;
}

ProcessOutput collected(int code, const std::string& out, const std::string& err) {
  ProcessOutput result;
  result.code = code;
  result.stdout = base::text::from_utf8_lossy(out);
  result.stderr = base::text::from_utf8_lossy(err);
  return result;
}

// Ends the group that `pid` leads: SIGTERM, the grace to end and close its streams, then
// SIGKILL for whatever is left, and reaps the leader.
void end_group(pid_t pid, Pipes& p, std::string& out, std::string& err, LiveGroups& groups) {
  kill(-pid, SIGTERM);
  const auto grace = Steady::now() + kTermGrace;
  const bool closed = drain(p.out_r.get(), p.err_r.get(), out, err, grace);
  const bool reaped = reap_until(pid, grace, groups).has_value();
  // While the leader is unreaped, or the streams are still held by a member, the group's id
  // cannot have been handed to another process, so this never reaches a stranger.
  if (!reaped || !closed) kill(-pid, SIGKILL);
  if (!reaped) reap_when_ended(pid, groups);
}

std::string show_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace

base::Error stopping(const std::string& program) {
  return base::Error(fmt::format("`{}` was not started: this process is stopping", program));
}

StdProcessRunner::StdProcessRunner() : groups_(std::make_unique<LiveGroups>()) {}

StdProcessRunner::~StdProcessRunner() = default;

void StdProcessRunner::end_all(std::chrono::milliseconds grace) { groups_->end_all(grace); }

base::Error timed_out(const std::string& program, std::chrono::milliseconds limit) {
  return base::Error(fmt::format("`{}` did not finish within {} and was stopped", program, show_limit(limit)));
}

base::Result<ProcessOutput> StdProcessRunner::run(const std::vector<std::string>& argv) {
  base::may_block::check(argv.empty() ? "a child process" : argv.front());
  if (argv.empty()) return base::fail(base::Error("empty argv"));
  Pipes p;
  if (auto err = open_pipes(p)) return base::fail(start_failed(argv, *err));
  pid_t pid = 0;
  if (int rc = spawn(pid, argv, p.fa.get())) return base::fail(start_failed(argv, rc));
  // Our copies of the write ends must go, or the reads below never see end of file.
  p.out_w.reset();
  p.err_w.reset();

  std::string out, err;
  drain(p.out_r.get(), p.err_r.get(), out, err);
  return collected(wait_code(pid), out, err);
}

base::Result<ProcessOutput> StdProcessRunner::run_within(const std::vector<std::string>& argv,
                                                         std::chrono::milliseconds limit) {
  base::may_block::check(argv.empty() ? "a child process" : argv.front());
  if (argv.empty()) return base::fail(base::Error("empty argv"));
  Pipes p;
  if (auto err = open_pipes(p)) return base::fail(start_failed(argv, *err));
  const auto deadline = Steady::now() + limit;
  pid_t pid = 0;
  int rc = groups_->start(pid, [&](pid_t& started) {
    return spawn_tied(started, argv, p.out_w.get(), p.err_w.get());
  });
  if (rc == ESHUTDOWN) return base::fail(stopping(argv.front()));
  if (rc) return base::fail(start_failed(argv, rc));
  p.out_w.reset();
  p.err_w.reset();

  std::string out, err;
  if (drain(p.out_r.get(), p.err_r.get(), out, err, deadline)) {
    if (auto code = reap_until(pid, deadline, *groups_)) return collected(*code, out, err);
  }
  end_group(pid, p, out, err, *groups_);
  return base::fail(timed_out(argv.front(), limit));
}

base::Result<int> StdProcessRunner::run_streaming(const std::vector<std::string>& argv) {
  base::may_block::check(argv.empty() ? "a child process" : argv.front());
  if (argv.empty()) return base::fail(base::Error("empty argv"));
  FileActions fa;
  only_standard_streams(fa);
  pid_t pid = 0;
  if (int rc = spawn(pid, argv, fa.get())) return base::fail(start_failed(argv, rc));
  return wait_code(pid);
}

}  // namespace io::process
