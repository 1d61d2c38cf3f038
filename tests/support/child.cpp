/*
 * Runs checks under reduced rights or in forked processes. The thread guard switches two effective
 * capabilities off and on again, while the fork helpers turn a callback's result into an exit
 * status and collect it with waitpid.
 */
#include "support/child.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace testsupport {

namespace {

// The effective set of the calling thread (the raw call: the C library's wrappers change
// every thread of the process) without or with the two capabilities that override modes.
bool set_mode_override(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  // Raising is limited to permitted bits, since capset refuses any others. Both capabilities are
  // numbered below 32, so they sit in data[0].
  data[0].effective = on ? data[0].effective | (data[0].permitted & bits) : data[0].effective & ~bits;
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ModesBindThisThread::ModesBindThisThread() : dropped_(set_mode_override(false)) {}

ModesBindThisThread::~ModesBindThisThread() {
  if (dropped_) set_mode_override(true);
}

int run_in_child(const std::function<int()>& fn, bool as_other_user) {
  // Flushed before the fork, or text still buffered would be printed by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (as_other_user && geteuid() == 0) {
      // The uid goes last: after it the child may no longer change its groups or gid.
      if (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(120);
    }
    int code = fn();
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run_concurrently(int n, const std::function<bool(int)>& fn) {
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn(i) ? 0 : 1);
    if (pid > 0) children.push_back(pid);
  }
  // A failed fork makes the result false, yet the children that did start are still waited for.
  bool ok = static_cast<int>(children.size()) == n;
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

}  // namespace testsupport
