#include "core/io/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/io/fs.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace {

using io::process::StdProcessRunner;
using testsupport::TempDir;

io::process::ProcessOutput must_run(const std::vector<std::string>& argv) {
  StdProcessRunner runner;
  auto r = runner.run(argv);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().alternate());
  return r.ok() ? *r : io::process::ProcessOutput{};
}

TEST(StdProcessRunner, ArgumentsReachTheProgramUnchangedWithNoShell) {
  TempDir t;
  std::string tricky = "a b; touch " + (t / "pwned").string() + " $(id) `id` '\"*";
  auto out = must_run({"printf", "%s|%s", tricky, ""});
  EXPECT_EQ(out.stdout, tricky + "|");
  EXPECT_EQ(out.stderr, "");
  EXPECT_EQ(out.code, 0);
  EXPECT_FALSE(std::filesystem::exists(t / "pwned"));
}

TEST(StdProcessRunner, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", -1},
      {"kill -TERM $$", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_run({"sh", "-c", c.script}).code, c.code) << c.script;
    StdProcessRunner runner;
    auto streamed = runner.run_streaming({"sh", "-c", c.script});
    ASSERT_TRUE(streamed.ok());
    EXPECT_EQ(*streamed, c.code) << c.script;
  }
}

TEST(StdProcessRunner, LargeOutputOnBothStreamsIsCollectedWhole) {
  // Standard error is filled first: a runner that read standard output to its end before
  // looking at standard error would wait forever on a child blocked writing to a full pipe.
  auto out = must_run({"sh", "-c",
                       "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
                       "echo tail >&2"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout, std::string(2000000, 'o'));
  EXPECT_EQ(out.stderr, std::string(3000000, 'e') + "tail\n");
}

TEST(StdProcessRunner, InvalidUtf8IsReplacedAndStandardInputIsEmpty) {
  auto out = must_run({"sh", "-c", "printf 'a\\377b'; printf '\\300' >&2; cat"});
  EXPECT_EQ(out.stdout, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(out.stderr, "\xEF\xBF\xBD");
}

TEST(StdProcessRunner, ChildGetsDefaultSignalDispositionsAndAnEmptyMask) {
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto out = must_run({"cat", "/proc/self/status"});
  // Started apart from the others, under a limit.
  StdProcessRunner runner;
  auto within = runner.run_within({"cat", "/proc/self/status"}, std::chrono::seconds(20));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(within.ok()) << within.error().alternate();

  for (const std::string& status : {out.stdout, within->stdout}) {
    std::istringstream lines(status);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) {
        // Only the classic signals: the C library keeps its own real-time signals (32, 33)
        // to itself, and the new program's library sets them up again.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16) & 0x7fffffffull;
        EXPECT_EQ(mask, 0u) << line;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 2);
  }
}

TEST(StdProcessRunner, ProgramsThatCannotStart) {
  TempDir t;
  testsupport::write_file(t / "not-exec", "#!/bin/sh\n");
  StdProcessRunner runner;
  for (const std::string& program : {std::string("corvanectl-test-no-such-program"), (t / "not-exec").string()}) {
    auto r = runner.run({program, "arg"});
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error().message(), "failed to run `" + program + "`");
    ASSERT_EQ(r.error().causes().size(), 1u);
    auto s = runner.run_streaming({program});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "failed to run `" + program + "`");
  }
  EXPECT_TRUE(io::fs::is_not_found(runner.run({"corvanectl-test-no-such-program"}).error()));

  auto empty = runner.run({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().alternate(), "empty argv");
  auto empty_streaming = runner.run_streaming({});
  ASSERT_FALSE(empty_streaming.ok());
  EXPECT_EQ(empty_streaming.error().alternate(), "empty argv");
}

TEST(StdProcessRunner, StreamingHandsOverThisProcessesStandardOutput) {
  TempDir t;
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open((t / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  StdProcessRunner runner;
  auto r = runner.run_streaming({"sh", "-c", "echo streamed; exit 4"});
  dup2(saved, 1);
  close(saved);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(testsupport::read_file(t / "out"), "streamed\n");
}

// A descriptor some library opened without close-on-exec stays out of every child the runner
// starts, however it starts it: only the standard streams cross.
TEST(StdProcessRunner, ADescriptorLeftInheritableIsClosedInTheChild) {
  TempDir t;
  const int leaked = open((t / "leaked").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  ASSERT_EQ(fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  // Exits 7 when the descriptor came across, 0 when it did not.
  const std::vector<std::string> probe{"sh", "-c", "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && exit 7; exit 0"};
  StdProcessRunner runner;
  auto ran = runner.run(probe);
  auto within = runner.run_within(probe, std::chrono::seconds(20));
  auto streamed = runner.run_streaming(probe);
  close(leaked);
  ASSERT_TRUE(ran.ok() && within.ok() && streamed.ok());
  EXPECT_EQ(ran->code, 0) << "run";
  EXPECT_EQ(within->code, 0) << "run_within";
  EXPECT_EQ(*streamed, 0) << "run_streaming";
}

// Whether `pid` no longer runs: gone, or a zombie its new parent has yet to reap.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  std::size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] == 'Z';
}

// The pid a script wrote to `file`, once the whole line is there; 0 when it never came.
pid_t pid_in(const std::filesystem::path& file) {
  std::string text;
  for (int i = 0; i < 2000 && !(text = testsupport::read_file(file)).ends_with('\n'); ++i) usleep(10'000);
  return text.ends_with('\n') ? static_cast<pid_t>(std::stol(text)) : 0;
}

TEST(StdProcessRunner, WithinTheLimitAProgramRunsInAGroupOfItsOwnAndAnswersAsUsual) {
  StdProcessRunner runner;
  auto r = runner.run_within({"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat); echo oops >&2; exit 3"},
                             std::chrono::seconds(20));
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  std::istringstream words(r->stdout);
  std::string pid, group;
  words >> pid >> group;
  EXPECT_EQ(pid, group) << r->stdout;
  EXPECT_NE(group, std::to_string(getpgrp()));
  EXPECT_EQ(r->stderr, "oops\n");
  EXPECT_EQ(r->code, 3);
  auto missing = runner.run_within({"corvanectl-test-no-such-program"}, std::chrono::seconds(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to run `corvanectl-test-no-such-program`");
}

// This process's children, by pid, each with its state as /proc shows it ('Z': a zombie).
std::map<pid_t, char> children() {
  std::map<pid_t, char> out;
  const std::string parent = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone meanwhile
    // pid (comm) state ppid ...: the name may hold anything, the rest follows its last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = '?';
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == parent) out.emplace(static_cast<pid_t>(std::stol(name)), state);
  }
  return out;
}

// The runner forks before it knows whether the program starts: a child whose exec failed is
// reaped before the error returns, or every probe for a missing `docker` would leave a zombie.
TEST(StdProcessRunner, AProgramThatCannotStartUnderALimitLeavesNoChildBehind) {
  TempDir t;
  testsupport::write_file(t / "not-exec", "#!/bin/sh\n");
  StdProcessRunner runner;
  const auto before = children();
  for (const std::string& program : {std::string("corvanectl-test-no-such-program"), (t / "not-exec").string()}) {
    auto r = runner.run_within({program}, std::chrono::seconds(20));
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error().message(), "failed to run `" + program + "`");
  }
  std::string left;
  for (const auto& [pid, state] : children()) {
    if (before.contains(pid)) continue;
    left += fmt::format(" {} ({})", pid, state);
    waitpid(pid, nullptr, 0);  // the test's own leftover: not left for the next test
  }
  EXPECT_EQ(left, "") << "children left behind, by pid and state";
}

TEST(StdProcessRunner, PastTheLimitTheWholeGroupIsKilledEvenWhenItIgnoresTerm) {
  TempDir t;
  StdProcessRunner runner;
  // Both ignore SIGTERM (an ignored signal stays ignored across exec), and the background
  // sleeper holds the output pipe: only SIGKILL to the whole group frees the runner.
  const std::string script = "trap '' TERM; sleep 30 & echo $! > " + (t / "child").string() + "; echo $$ > " +
                             (t / "leader").string() + "; echo partial; wait";
  const auto started = std::chrono::steady_clock::now();
  auto r = runner.run_within({"sh", "-c", script}, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), "`sh` did not finish within 300 ms and was stopped");
  // Far sooner than the sleeper would have ended by itself.
  EXPECT_LT(took, std::chrono::seconds(20));

  const pid_t leader = pid_in(t / "leader");
  const pid_t child = pid_in(t / "child");
  // The leader was reaped by the runner: it is not even a zombie of ours.
  EXPECT_EQ(waitpid(leader, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  bool child_ended = false;
  for (int i = 0; i < 500 && !(child_ended = ended(child)); ++i) usleep(10'000);
  EXPECT_TRUE(child_ended) << "the sleeper " << child << " outlived its group's kill";

  EXPECT_EQ(io::process::timed_out("docker", std::chrono::seconds(20)).alternate(),
            "`docker` did not finish within 20 s and was stopped");
}

// A process on its way out ends the programs still running under a limit, whether they
// answer SIGTERM or ignore it, long before their own limits; then it starts no more of them,
// while a plain run still works. The TERM goes to each whole group, not to its leader alone:
// in the first, a shell that is not the leader answers it by leaving a mark, which the KILL
// after the grace would not leave.
TEST(StdProcessRunner, EndAllEndsEveryGroupStillRunningAndStartsNoMoreUnderALimit) {
  TempDir t;
  StdProcessRunner runner;
  // The grace is ample for the marking shell: the TERM ends that whole group at once, and
  // only the group that ignores the TERM waits it out.
  const std::chrono::milliseconds grace(2000);
  constexpr std::size_t kGroups = 2;
  std::vector<base::Result<io::process::ProcessOutput>> results(kGroups, base::fail(base::Error("not run")));
  std::vector<std::thread> runs;
  // Whatever fails below, nothing is left running and no thread unjoined.
  struct EndAndJoin {
    StdProcessRunner& runner;
    std::vector<std::thread>& runs;
    ~EndAndJoin() {
      runner.end_all(std::chrono::milliseconds(200));
      for (auto& run : runs)
        if (run.joinable()) run.join();
    }
  } end_and_join{runner, runs};
  for (std::size_t i = 0; i < kGroups; ++i) {
    const auto dir = t / std::to_string(i);
    std::filesystem::create_directories(dir);
    const std::string sleeper = "sleep 60 & echo $! > " + (dir / "child").string() + "; wait";
    const std::string script = i == 0 ? "(trap 'echo > " + (dir / "termed").string() + "; exit 0' TERM; " + sleeper +
                                            ") & wait"
                                      : "trap '' TERM; " + sleeper;
    runs.emplace_back([&runner, &results, i, script] {
      results[i] = runner.run_within({"sh", "-c", script}, std::chrono::seconds(60));
    });
  }
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < kGroups; ++i) {
    children.push_back(pid_in(t / std::to_string(i) / "child"));
    ASSERT_NE(children.back(), 0) << "case " << i << " never started its sleeper";
  }

  runner.end_all(grace);
  for (std::size_t i = 0; i < children.size(); ++i) {
    bool child_ended = false;
    for (int tries = 0; tries < 500 && !(child_ended = ended(children[i])); ++tries) usleep(10'000);
    EXPECT_TRUE(child_ended) << "the sleeper of case " << i << " outlived the stop";
  }
  for (auto& run : runs) run.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().alternate();
    EXPECT_EQ(results[i]->code, -1) << "case " << i;
  }
  EXPECT_TRUE(std::filesystem::exists(t / "0" / "termed")) << "the TERM reached the group's leader alone";

  auto late = runner.run_within({"sh", "-c", "touch " + (t / "late").string()}, std::chrono::seconds(5));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().alternate(), "`sh` was not started: this process is stopping");
  EXPECT_FALSE(std::filesystem::exists(t / "late"));
  auto plain = runner.run({"sh", "-c", "exit 4"});
  ASSERT_TRUE(plain.ok()) << plain.error().alternate();
  EXPECT_EQ(plain->code, 4);
}

TEST(ScriptedRunner, RecordsCallsAndPlaysRepliesInOrder) {
  testsupport::ScriptedRunner runner;
  runner.on({"docker", "ps"}, testsupport::ScriptedRunner::ok("one"))
      .on({"docker", "ps"}, testsupport::ScriptedRunner::exit(1, "two"))
      .on_program("git", testsupport::ScriptedRunner::ok("git"));
  EXPECT_EQ(runner.run({"docker", "ps"})->stdout, "one");
  EXPECT_EQ(runner.run({"docker", "ps"})->stderr, "two");
  EXPECT_EQ(runner.run({"docker", "ps"})->code, 1);
  EXPECT_EQ(*runner.run_streaming({"git", "clone"}), 0);
  auto missing = runner.run({"nvidia-smi"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to run `nvidia-smi`");
  ASSERT_EQ(runner.calls().size(), 5u);
  EXPECT_TRUE(runner.calls()[3].streaming);
  EXPECT_EQ(runner.argvs()[3], (std::vector<std::string>{"git", "clone"}));
}

}  // namespace
