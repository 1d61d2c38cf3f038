#pragma once
// Test support: running a check in a forked child, optionally as an unprivileged user, so
// that permission failures can be tested even when the suite runs as root.

#include <functional>

namespace testsupport {

inline constexpr unsigned kOtherUid = 65534;  // "nobody"

// Runs `fn` in a forked child and returns its exit status, or -1 when a signal ended it.
// With `as_other_user`, a child running as root first drops to uid and gid 65534, so the
// file system's permission checks apply to it.
int run_in_child(const std::function<int()>& fn, bool as_other_user = false);

// For its life, the file system's permission checks apply to the calling thread even when it
// runs as root: it gives up, in that thread alone, the power to pass over a file's mode. So a
// test can read its own mode-000 file in place, as the file's owner, and see it refused.
class ModesBindThisThread {
 public:
  ModesBindThisThread();
  ~ModesBindThisThread();
  ModesBindThisThread(const ModesBindThisThread&) = delete;
  ModesBindThisThread& operator=(const ModesBindThisThread&) = delete;

 private:
  bool dropped_ = false;
};

// Runs `fn(0)` … `fn(n - 1)` in `n` forked children at once; true when every one returned true.
bool run_concurrently(int n, const std::function<bool(int)>& fn);

}  // namespace testsupport
