#include "core/io/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "core/io/fs.hpp"
#include "core/io/posix_spawn.hpp"

extern char** environ;

namespace io::process {

namespace {

using posix::FileActions;
using posix::SpawnAttr;

// Owns a descriptor for the life of one run.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

base::Error start_failed(const std::vector<std::string>& argv, int err) {
  return io::fs::os_error(err).context(fmt::format("failed to run `{}`", argv.front()));
}

// Starts argv; 0 or the errno of the failure.
int spawn(pid_t& pid, const std::vector<std::string>& argv, const posix_spawn_file_actions_t* fa) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  SpawnAttr attr;
  return posix_spawnp(&pid, cargv[0], fa, attr.get(), cargv.data(), environ);
}

int wait_code(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads both pipes to their end together, so a child that fills one while we wait on the
// other cannot stall.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  int open_count = 2;
  while (open_count > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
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
}

}  // namespace

base::Result<ProcessOutput> StdProcessRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail(base::Error("empty argv"));
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return base::fail(start_failed(argv, errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return base::fail(start_failed(argv, errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
  posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
  pid_t pid = 0;
  if (int rc = spawn(pid, argv, fa.get())) return base::fail(start_failed(argv, rc));
  // Our copies of the write ends must go, or the reads below never see end of file.
  out_w.reset();
  err_w.reset();

  std::string out, err;
  drain(out_r.get(), err_r.get(), out, err);
  ProcessOutput result;
  result.code = wait_code(pid);
  result.stdout = base::text::from_utf8_lossy(out);
  result.stderr = base::text::from_utf8_lossy(err);
  return result;
}

base::Result<int> StdProcessRunner::run_streaming(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail(base::Error("empty argv"));
  pid_t pid = 0;
  if (int rc = spawn(pid, argv, nullptr)) return base::fail(start_failed(argv, rc));
  return wait_code(pid);
}

}  // namespace io::process
