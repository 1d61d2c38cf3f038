#include "core/io/context.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"

namespace {

// Standard output that cannot be written shows in the context, though every write returns.
TEST(StdHostContext, FailedWriteOfStandardOutputIsObservable) {
  int status = testsupport::run_in_child([] {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    if (dup2(fds[1], STDOUT_FILENO) < 0) return 2;
    io::context::StdHostContext host{io::env::Environment{}};
    host.err("");
    if (host.out_failure()) return 3;
    host.out("lost\n");
    host.out("lost too\n");
    auto failure = host.out_failure();
    if (!failure) return 4;
    return failure->message() == "writing standard output" ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

// Starts `argv` (a shell that stays until it is ended), returning its process id.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The command lines are those of this network namespace's processes: a process of the same
// command line in another namespace (a container's agent, on ports of its own) is not listed.
TEST(StdHostContext, CommandLinesAreThoseOfThisNetworkNamespace) {
  io::context::StdHostContext host{io::env::Environment{}};
  const std::string tag = "cmdline-" + std::to_string(::getpid());
  const std::string netns = "cvt" + std::to_string(::getpid()) + "-ctx";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(std::system(("/usr/sbin/ip netns add " + netns).c_str()), 0);
  }
  const std::vector<std::string> here{"/bin/sh", "-c", "sleep 30; true", tag, "here"};
  const pid_t near = start(here);
  const pid_t far = root ? start({"/usr/sbin/ip", "netns", "exec", netns, "/bin/sh", "-c", "sleep 30; true", tag, "there"}) : -1;
  auto listed = [&](const std::string& where) {
    for (const auto& args : host.command_lines())
      if (args.size() == 5 && args[3] == tag && args[4] == where) return true;
    return false;
  };
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = listed("here");
    if (!seen) ::usleep(10000);
  }
  EXPECT_TRUE(seen);
  if (root) {
    // The far one runs, in its namespace, with that command line.
    bool running = false;
    for (int i = 0; i < 200 && !running; ++i) {
      std::ifstream in("/proc/" + std::to_string(far) + "/cmdline");
      running = std::string(std::istreambuf_iterator<char>(in), {}).find("there") != std::string::npos;
      if (!running) ::usleep(10000);
    }
    EXPECT_TRUE(running);
    EXPECT_FALSE(running && listed("there"));
  }
  for (pid_t pid : {near, far}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (root) {
    EXPECT_EQ(std::system(("/usr/sbin/ip netns del " + netns).c_str()), 0);
  }
}

TEST(Environment, RawAndTextForms) {
  io::env::Environment env({{"A", "x y"}, {"BAD", "\xff"}, {"EMPTY", ""}});
  EXPECT_EQ(env.raw("BAD"), "\xff");
  EXPECT_EQ(env.raw("MISSING"), std::nullopt);
  EXPECT_EQ(*env.text("A"), "x y");
  EXPECT_EQ(*env.text("EMPTY"), "");
  EXPECT_EQ(env.text("BAD").error().message(), "environment variable was not valid unicode");
  EXPECT_EQ(env.text("MISSING").error().message(), "environment variable not found");
  env.unset("A");
  EXPECT_EQ(env.raw("A"), std::nullopt);
}

}  // namespace
