// Every command pays the program's start-up: compare it with the cheapest possible process.
// Both are spawned the same way, with output to /dev/null, so the difference is ours.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

// One program to spawn, its output going to /dev/null.
class Child {
 public:
  Child(const char* path, const char* arg) : path_(path), arg_(arg ? arg : "") {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    argv_[0] = path_.data();
    argv_[1] = arg ? arg_.data() : nullptr;
  }
  ~Child() { posix_spawn_file_actions_destroy(&actions_); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Spawns and waits; false when the program could not start or did not exit with 0.
  bool run() {
    pid_t pid;
    if (posix_spawn(&pid, path_.c_str(), &actions_, nullptr, argv_, environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string path_, arg_;
  char* argv_[3] = {};
  posix_spawn_file_actions_t actions_;
};

void spawn_loop(benchmark::State& state, const char* path, const char* arg) {
  Child child(path, arg);
  for (auto _ : state) {
    if (!child.run()) {
      state.SkipWithError("the child failed");
      break;
    }
  }
}

void BM_BinTrue(benchmark::State& state) { spawn_loop(state, "/bin/true", nullptr); }
void BM_CorvanectlVersion(benchmark::State& state) { spawn_loop(state, CORVANECTL_EXE, "--version"); }
// The everyday command: start-up plus reading the registry list and parsing every recipe.
void BM_CorvanectlList(benchmark::State& state) { spawn_loop(state, CORVANECTL_EXE, "list"); }

// Both programs alternately in each iteration, so machine load hits them alike; the
// counter `ratio` is corvanectl's total time over /bin/true's and should stay below 2.
void BM_StartupRatio(benchmark::State& state) {
  Child truth("/bin/true", nullptr);
  Child ours(CORVANECTL_EXE, "--version");
  using Clock = std::chrono::steady_clock;
  Clock::duration t_true{}, t_ours{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = truth.run();
    auto t1 = Clock::now();
    ok = ours.run() && ok;
    auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("a child failed");
      break;
    }
    t_true += t1 - t0;
    t_ours += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || t_true.count() == 0) return;
  state.counters["true_us"] = std::chrono::duration<double, std::micro>(t_true).count() / n;
  state.counters["corvanectl_us"] = std::chrono::duration<double, std::micro>(t_ours).count() / n;
  state.counters["ratio"] = static_cast<double>(t_ours.count()) / static_cast<double>(t_true.count());
}

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CorvanectlVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CorvanectlList)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StartupRatio)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
