#include "agent/runtime/allocator.hpp"

#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/io/bytes.hpp"

namespace runtime {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set for the restarted process only: the caller's GLIBC_TUNABLES after "=", or "-" for none.
constexpr const char* kCallers = "CORVANECTL_CALLERS_TUNABLES";
// Set for the restarted process only: the name the process had. An exec through
// /proc/self/exe names it "exe", and `ps -C`, `pgrep -x` and `top` go by the name.
constexpr const char* kName = "CORVANECTL_CALLERS_NAME";
// This process is the restarted one.
bool restarted = false;

}  // namespace

void restore_callers_tunables() {
  const char* callers = std::getenv(kCallers);
  if (!callers) return;
  restarted = true;
  if (callers[0] == '=') setenv(kTunables, callers + 1, 1);
  else unsetenv(kTunables);
  unsetenv(kCallers);
  if (const char* name = std::getenv(kName)) {
#ifdef __linux__
    prctl(PR_SET_NAME, name);
#endif
    unsetenv(kName);
  }
}

void restart_with_small_thread_caches() {
#ifdef __GLIBC__
  if (restarted) return;
  const char* given = std::getenv(kTunables);
  const std::string was = given ? given : "";
  if (was.find("glibc.malloc.tcache_count") != std::string::npos) return;
  // Read and closed before the exec: the restarted agent must not start with it open.
  auto cmdline = io::bytes::read_file("/proc/self/cmdline");
  if (!cmdline) return;
  std::vector<std::string> words;
  for (std::size_t at = 0; at < cmdline->size();) {
    const std::size_t end = std::min(cmdline->find('\0', at), cmdline->size());
    words.push_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) return;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto comm = io::bytes::read_file("/proc/self/comm");
  std::string name = comm ? comm->substr(0, comm->find('\n')) : "";
  if (!name.empty()) setenv(kName, name.c_str(), 1);
  setenv(kCallers, given ? ("=" + was).c_str() : "-", 1);
  const std::string cache = "glibc.malloc.tcache_count=" + std::to_string(kThreadCacheBlocks);
  setenv(kTunables, ((was.empty() ? "" : was + ":") + cache).c_str(), 1);
  execv("/proc/self/exe", argv.data());
  // Not restarted: go on with the caches, and the environment as it was.
  restore_callers_tunables();
  restarted = false;
#endif
}

}  // namespace runtime
