// The `bench` commands as a script meets them when it gets something wrong: the real binary,
// its own configuration directory, nothing on the network beyond loopback.

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/loopback.hpp"
#include "support/paths.hpp"

namespace {

using testsupport::AgentProcess;
using testsupport::TempDir;

// `status` is empty when waiting for the process gave no exit status, so the tests compare it with
// an optional.
struct ArgsRun {
  std::optional<int> status;
  std::string out, err;
};

// Runs the real binary with `dir` as both its state and working directory. Output is read only
// after the wait, when the process has written all it will.
ArgsRun bench(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "bench");
  AgentProcess p(args, testsupport::agent_env(dir.path(), "/usr/bin:/bin"), dir.path());
  ArgsRun r;
  r.status = p.wait_exit();
  r.out = p.out();
  r.err = p.err();
  return r;
}

// Exactly 40 lowercase hex digits, so a case that uses it gets past the `--sha` check and fails on
// the argument it is meant to test.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

TEST(BenchArgsE2E, RefusedArgumentsSayWhyAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages leave out the "error: " prefix and the newline, which the loop adds. "box" and
  // "box:34334" count as the same node, because 34334 is the port assumed when none is given.
  const std::vector<Case> cases = {
      {{"submit", "box", "--sha", "0123", "--gate", "g"}, "--sha: must be exactly 40 lowercase hex digits"},
      {{"run", "box", "--sha", kSha, "--gate", "g", "--param", "n", "--out-dir", "o"}, "--param n is not key=value"},
      {{"nodes", "a,b", "b"}, "b is listed twice"},
      {{"nodes", "box", "box:34334"}, "box:34334 is listed twice"},
      {{"status", "box:0"}, "box:0: port 0 is not a port"},
      {{"status", "[fe80::1"}, "[fe80::1: unclosed `[`"},
      {{"status", "a:b:c"}, "a:b:c: an IPv6 address with a port must be written `[addr]:port`"},
      {{"cancel", "box", "jb 1"}, "job id jb 1: character ' ' is not allowed"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    ArgsRun r = bench(dir, c.args);
    EXPECT_EQ(r.status, std::optional<int>(1)) << c.message << "\n" << r.err;
    // The whole of standard error is compared, so an extra warning or usage text would fail the
    // case.
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// With `--json` the error moves to standard output and standard error stays empty; the exit status
// is still 1. The nodes are separate arguments here, not a comma list.
TEST(BenchArgsE2E, JsonModePrintsTheErrorObjectOnStandardOutput) {
  TempDir dir;
  ArgsRun r = bench(dir, {"nodes", "BOX", "box", "box", "--json"});
  EXPECT_EQ(r.status, std::optional<int>(1));
  EXPECT_EQ(r.out, "{\"code\":\"bad_args\",\"message\":\"box is listed twice\",\"retryable\":false}\n");
  EXPECT_EQ(r.err, "");
}

TEST(BenchArgsE2E, UnreachableNodesExitWithTwo) {
  TempDir dir;
  // glibc refuses this name without asking a name server.
  ArgsRun unresolved = bench(dir, {"status", "no!such!node", "--json"});
  EXPECT_EQ(unresolved.status, std::optional<int>(2)) << unresolved.err;
  EXPECT_EQ(unresolved.out,
            "{\"code\":\"unreachable\",\"message\":\"no!such!node does not resolve\",\"node\":\"no!such!node\","
            "\"retryable\":true}\n");

  // Nothing listens on this port, so the connection fails. The target appears twice in the
  // message, as the node's name and as the address dialled. The system's reason comes after that
  // and is not compared.
  const std::string target = "127.0.0.1:" + std::to_string(testsupport::free_port());
  ArgsRun silent = bench(dir, {"cancel", target, "jb-1"});
  EXPECT_EQ(silent.status, std::optional<int>(2)) << silent.err;
  EXPECT_EQ(silent.out, "");
  EXPECT_TRUE(silent.err.starts_with("error: " + target + ": connecting to " + target + ": ")) << silent.err;
}

}  // namespace
