/*
 * Starts real child processes and checks what they receive: environment, streams, working
 * directory, descriptors, program lookup and process group. Tests that look at output go through a
 * helper that points the child at a log file, waits for its end and returns the text with the
 * exit. The others start, poll and wait by themselves. Each successfully started child has to be
 * waited for once, and after that a poll for it is an error.
 */
#include "core/io/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

using io::spawn::Exit;
using io::spawn::Spec;
using testsupport::TempDir;

const std::vector<std::pair<std::string, std::string>> kBaseEnv = {{"PATH", "/usr/bin:/bin"}};

// Runs the spec to its end with its output in a log file; the log and how it ended.
std::pair<std::string, Exit> run_logged(Spec spec) {
  TempDir t;
  auto log = t / "child.log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  spec.log_fd = fd;
  auto child = io::spawn::start(spec);
  close(fd);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().alternate());
  // EXPECT lets the function go on, since ASSERT needs a void function, so a failed start must
  // leave here before `*child` is read.
  if (!child.ok()) return {"", Exit{}};
  auto end = io::spawn::wait(*child);
  EXPECT_TRUE(end.ok());
  return {testsupport::read_file(log), end.ok() ? *end : Exit{}};
}

TEST(Spawn, ChildSeesOnlyTheGivenEnvironmentLaterPairsWinning) {
  testsupport::EnvVar leak("CORVANE_SPAWN_LEAK", "visible");
  // `A` is given twice: the last value wins but keeps the first one's place, so the log shows A=3
  // ahead of B=2.
  auto [log, end] = run_logged({{"env"}, {{"PATH", "/usr/bin:/bin"}, {"A", "1"}, {"B", "2"}, {"A", "3"}}});
  EXPECT_EQ(log, "PATH=/usr/bin:/bin\nA=3\nB=2\n");
  EXPECT_EQ(end, (Exit{0, std::nullopt}));
}

TEST(Spawn, BothStreamsShareTheLogStdinIsEmptyAndCwdIsSet) {
  TempDir dir;
  // `cat` ends only because standard input is at its end; otherwise the shell would never reach
  // `exit 3`.
  auto [log, end] = run_logged({{"sh", "-c", "pwd; echo err >&2; cat; exit 3"}, kBaseEnv, dir.path()});
  EXPECT_EQ(log, dir.path().string() + "\nerr\n");
  EXPECT_EQ(end.code, 3);
}

TEST(Spawn, InheritedDescriptorsAreClosedInTheChild) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // Numbers 0 to 2 are open in the child anyway, so the probe means something only from 3 up.
  ASSERT_GE(leaked, 3);
  auto [log, end] = run_logged({{"sh", "-c", "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo open || echo closed"},
                                kBaseEnv});
  close(leaked);
  EXPECT_EQ(log, "closed\n");
}

TEST(Spawn, ProgramIsFoundOnTheChildsPathNotOurs) {
  TempDir bin;
  testsupport::write_file(bin / "corvane-spawn-probe", "#!/bin/sh\necho found \"$1\"\n", true);
  // The first PATH entry does not exist, so the lookup has to carry on to the second.
  auto [log, end] = run_logged({{"corvane-spawn-probe", "x"}, {{"PATH", "/nonexistent:" + bin.path().string()}}});
  EXPECT_EQ(log, "found x\n");

  // `sh` is on this process's PATH but not on the child's.
  auto missing = io::spawn::start({{"sh", "-c", "true"}, {{"PATH", bin.path().string()}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to run `sh`");

  // Here `sh` can be found, but the working directory cannot be entered; the error still names the
  // program.
  auto nowhere = io::spawn::start({{"sh", "-c", "true"}, kBaseEnv, bin / "no-such-dir"});
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().message(), "failed to run `sh`");
}

TEST(Spawn, ResolvesLikeExecWithTheChildsWorkingDirectory) {
  TempDir t;
  testsupport::write_file(t / "tools/run-me", "#!/bin/sh\n", true);
  testsupport::write_file(t / "tools/not-exec", "#!/bin/sh\n", false);
  std::filesystem::create_directories(t / "tools/a-dir");
  struct Case {
    std::string program, path;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"run-me", (t / "tools").string(), t / "tools/run-me"},
      {"run-me", "tools", t / "tools/run-me"},          // relative entries count from the cwd
      {"run-me", "/nonexistent::tools", t / "tools/run-me"},
      {"not-exec", (t / "tools").string(), std::nullopt},
      {"a-dir", (t / "tools").string(), std::nullopt},
      {"./anything", "/nowhere", std::filesystem::path("./anything")},  // a slash: used as written
      {"", "/usr/bin", std::nullopt},
  };
  // With "/nonexistent::tools" the empty middle entry stands for the working directory, which
  // holds no `run-me`, so the search goes on to `tools` below it.
  for (const auto& c : cases)
    EXPECT_EQ(io::spawn::resolve(c.program, {{"PATH", c.path}}, t.path()), c.want) << c.program << " on " << c.path;
}

TEST(Spawn, LeadsItsOwnGroupAndIsPolledWithoutBlocking) {
  auto child = io::spawn::start({{"sleep", "30"}, kBaseEnv});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(getpgid(child->pid), child->pid);
  EXPECT_NE(getpgid(child->pid), getpgrp());
  auto running = io::spawn::try_wait(*child);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running, std::nullopt);
  ASSERT_EQ(kill(child->pid, SIGKILL), 0);
  auto end = io::spawn::wait(*child);
  ASSERT_TRUE(end.ok());
  // A child ended by a signal has no exit code, only the signal.
  EXPECT_EQ(*end, (Exit{std::nullopt, SIGKILL}));
  EXPECT_FALSE(io::spawn::try_wait(*child).ok());  // already reaped

  auto quick = io::spawn::start({{"sh", "-c", "exit 4"}, kBaseEnv});
  ASSERT_TRUE(quick.ok());
  std::optional<Exit> ended;
  // Polls up to 1000 times, 10 ms apart, so a child that never ends fails the test after about ten
  // seconds instead of hanging it.
  for (int i = 0; i < 1000 && !ended; ++i) {
    auto polled = io::spawn::try_wait(*quick);
    ASSERT_TRUE(polled.ok());
    ended = *polled;
    if (!ended) usleep(10000);
  }
  EXPECT_EQ(ended, (Exit{4, std::nullopt}));
}

}  // namespace
