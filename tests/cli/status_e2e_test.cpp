// `stop`, `status` and `logs` through the built executable, with a fake `docker` first on
// PATH that keeps a small table of containers and records every call.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/io/process.hpp"
#include "support/paths.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawn in the follow test,
// where the child needs the variables that were just set.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using testsupport::PathPrefix;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The table lives in $FAKE_DOCKER_STATE/containers, one container a line:
// name, recipe label, state (running, exited, refuses, vanishes), status text, image; TAB separated.
// "vanishes" is listed as running but gone by the time it is stopped. A file `down` makes
// every call fail as with a daemon that does not answer.
constexpr const char* kFakeDocker = R"PY(#!/usr/bin/python3
import os, re, signal, sys, time
signal.signal(signal.SIGINT, lambda *_: os._exit(130))
state = os.environ["FAKE_DOCKER_STATE"]
args = sys.argv[1:]
with open(os.path.join(state, "calls"), "a") as f:
    f.write(" ".join(args) + "\n")
if os.path.exists(os.path.join(state, "down")):
    sys.stderr.write("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n")
    sys.exit(1)
table = os.path.join(state, "containers")
rows = [l.rstrip("\n").split("\t") for l in open(table) if l.strip()]
def find(name):
    return next((r for r in rows if r[0] == name), None)
if args[0] == "ps":
    everything = "-a" in args
    flt = args[args.index("--filter") + 1]
    fmt = args[args.index("--format") + 1]
    for name, recipe, st, status, image in rows:
        if not everything and st == "exited":
            continue
        if flt.startswith("label=io.corvanectl.recipe=") and recipe != flt[len("label=io.corvanectl.recipe="):]:
            continue
        if flt.startswith("name=") and not re.search(flt[5:], name):
            continue
        print(fmt.replace("{{.Names}}", name).replace("{{.Status}}", status).replace("{{.Image}}", image))
elif args[0] == "stop":
    row = find(args[1])
    if row is None or row[2] == "vanishes":
        sys.stderr.write("Error response from daemon: No such container: %s\n" % args[1])
        sys.exit(1)
    if row[2] == "refuses":
        sys.stderr.write("Error response from daemon: cannot stop container: %s: permission denied\n" % args[1])
        sys.exit(1)
    row[2] = "exited"
    with open(table, "w") as f:
        f.writelines("\t".join(r) + "\n" for r in rows)
    print(args[1])
elif args[0] == "logs":
    name = args[-1]
    if find(name) is None:
        sys.stderr.write("Error response from daemon: No such container: %s\n" % name)
        sys.exit(1)
    print("log of %s, last %s lines" % (name, args[2]), flush=True)
    if "--follow" in args:
        print("following", flush=True)
        while True:
            time.sleep(0.05)
)PY";

// Drives the executable against the fake docker and its table. The table outlives a call: a
// successful stop rewrites the row as exited, so a second command in the same test sees what the
// first one did. The fake applies the recipe label and name filters only; the managed=1 filter
// lets all rows through, and exited ones are hidden unless -a is given.
struct ContainerCommands : ::testing::Test {
  TempDir bin, state, config;
  PathPrefix path{bin.path()};
  // Shell assignments that run() puts before the command. The closing space lets a test append
  // further ones. Must come after state and config, whose paths it holds.
  std::string env = "FAKE_DOCKER_STATE='" + state.path().string() + "' CORVANECTL_CONFIG_DIR='" +
                    config.path().string() + "' ";

  void SetUp() override { write_file(bin / "docker", kFakeDocker, true); }
  // Replaces the whole table. A test needs it before the first command that reaches docker, even
  // if empty, because the fake opens the file for each call unless `down` exists.
  void containers(const std::string& table) { write_file(state / "containers", table); }
  // One line for each call since the test began, with the arguments joined by spaces. It does not
  // start afresh between commands.
  std::string calls() const { return read_file(state / "calls"); }
  testsupport::ExeResult run(const std::string& args) { return testsupport::run_corvanectl(args, env); }
};

// A refusal must not keep the containers after it from being stopped. One that has gone in the
// meantime is reported but is no failure, so corvane-b alone causes the exit status 1.
TEST_F(ContainerCommands, StopAllStopsEachAndReportsTheOneThatRefuses) {
  containers(
      "corvane-a\ta\trunning\tUp\timg\n"
      "corvane-b\tb\trefuses\tUp\timg\n"
      "corvane-c\tc\tvanishes\tUp\timg\n"
      "corvane-d\td\trunning\tUp\timg\n"
      "corvane-old\told\texited\tExited\timg\n");
  auto r = run("stop --all");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "stopped corvane-a\ncorvane-c is not running\nstopped corvane-d\n");
  // The refusal is reported twice: when it happens, with docker's own words, and at the end in a
  // summary that gives the count and the names.
  EXPECT_EQ(r.err,
            "could not stop corvane-b: Error response from daemon: cannot stop container: corvane-b: permission "
            "denied\nerror: could not stop 1 container(s): corvane-b\n");
  // One listing, then one stop for each name in the listed order. corvane-old is missing because
  // the listing has no -a and so leaves out exited containers.
  EXPECT_EQ(calls(),
            "ps --filter label=io.corvanectl.managed=1 --format {{.Names}}\n"
            "stop corvane-a\nstop corvane-b\nstop corvane-c\nstop corvane-d\n");

  // corvane-a and corvane-d are now exited and no longer listed. corvane-b still refuses, which
  // keeps the status at 1.
  auto again = run("stop --all");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "corvane-c is not running\n");
}

TEST_F(ContainerCommands, StopByRecipeAndNothingRunning) {
  containers(
      "corvane-gemma-4-31b-nvfp4\tgemma-4-31b-nvfp4\texited\tExited (0)\timg\n"
      "corvane-gone-rank0\tgone\trunning\tUp\timg\n");
  // The recipe exists and its only container has exited, so there is nothing to do. That counts as
  // success.
  auto stopped_only = run("stop gemma-4-31b-nvfp4");
  EXPECT_EQ(stopped_only.status, 0) << stopped_only.err;
  EXPECT_EQ(stopped_only.out, "gemma-4-31b-nvfp4 is not running\n");

  // No recipe of that name any more, but its container still runs under the label.
  auto gone = run("stop gone");
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "stopped corvane-gone-rank0\n");

  // One letter short of a real recipe, and no container carries the label either. The name is
  // judged only when both lookups come up empty, which is what lets `stop gone` above succeed.
  auto unknown = run("stop gemma-4-31b-nvfp");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err.rfind("error: no recipe named `gemma-4-31b-nvfp`. Did you mean gemma-4-31b-nvfp4", 0), 0u)
      << unknown.err;

  containers("");
  auto nothing = run("stop --all");
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "nothing running\n");

  auto neither = run("stop");
  EXPECT_EQ(neither.status, 1);
  EXPECT_EQ(neither.err, "error: name a recipe to stop, or pass --all\n");
}

// An empty listing means "not running" only if docker answered. When the listing itself fails, the
// command has to report that and exit with 1, or a running container would be taken for a stopped
// one.
TEST_F(ContainerCommands, StopNeverSaysNotRunningWhenItCouldNotLook) {
  containers("corvane-gemma-4-31b-nvfp4\tgemma-4-31b-nvfp4\trunning\tUp\timg\n");
  write_file(state / "down", "");
  const std::string down =
      "error: `docker ps` failed: Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
      "daemon running?\n";
  // The unknown recipe gets the daemon's error as well, not a complaint about its name, because
  // containers are looked up before recipes.
  for (const char* args : {"stop gemma-4-31b-nvfp4", "stop no-such-recipe", "stop --all", "status"}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, down) << args;
  }

  // The added PATH holds for this command alone and hides even the fake. Failing to start docker
  // has its own message, apart from a docker that ran and failed.
  auto missing = testsupport::run_corvanectl("stop gemma-4-31b-nvfp4", env + "PATH=/nonexistent ");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: failed to run `docker`\n  caused by: No such file or directory (os error 2)\n");
}

TEST_F(ContainerCommands, StatusTable) {
  // At 45 characters this name is wider than its column of 40. It is printed in full with two
  // spaces after it, which pushes the rest of its row to the right instead of cutting the name.
  std::string long_name = "corvane-a-name-that-is-much-longer-than-forty";
  containers("corvane-gemma-4-31b-nvfp4\tgemma-4-31b-nvfp4\trunning\tUp 5 minutes\tvllm/vllm-openai:v0.11\n" +
             long_name + "\tx\trunning\tUp 1 second\timg:1\n" + "corvane-old\told\texited\tExited (1)\timg\n");
  auto r = run("status");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "CONTAINER                                 STATUS                    IMAGE\n"
            "corvane-gemma-4-31b-nvfp4                 Up 5 minutes              vllm/vllm-openai:v0.11\n"
            "corvane-a-name-that-is-much-longer-than-forty  Up 1 second               img:1\n");

  // With only an exited container left, the heading is dropped too and a single sentence is
  // printed.
  containers("corvane-old\told\texited\tExited (1)\timg\n");
  auto none = run("status");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "nothing running\n");
}

// Unlike stop, this looks at exited containers as well, since their logs can still be read.
TEST_F(ContainerCommands, LogsFindsTheContainer) {
  containers(
      "corvane-gemma-4-31b-nvfp4\tgemma-4-31b-nvfp4\trunning\tUp\timg\n"
      "corvane-pair-rank0\tpair\texited\tExited\timg\n"
      "corvane-pair-rank1\tpair\texited\tExited\timg\n");
  auto r = run("logs gemma-4-31b-nvfp4");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "log of corvane-gemma-4-31b-nvfp4, last 100 lines\n");
  // docker matches a name filter anywhere in a name, so the anchors are needed to keep out longer
  // names such as corvane-gemma-4-31b-nvfp4-x. The exact name was found, so no second listing by
  // label follows.
  EXPECT_EQ(calls(),
            "ps -a --filter name=^corvane-gemma-4-31b-nvfp4$ --format {{.Names}}\n"
            "logs --tail 100 corvane-gemma-4-31b-nvfp4\n");

  // Zero is a proper value here and must not fall back to the default of 100.
  auto zero = run("logs gemma-4-31b-nvfp4 --tail 0");
  EXPECT_EQ(zero.out, "log of corvane-gemma-4-31b-nvfp4, last 0 lines\n");

  // No container is called corvane-pair, so the label decides and finds two. The command does not
  // choose between them: it names both and says how to read one.
  auto several = run("logs pair");
  EXPECT_EQ(several.status, 1);
  EXPECT_EQ(several.err,
            "error: `pair` has 2 containers on this machine (none running): corvane-pair-rank0, corvane-pair-rank1. "
            "Read one with:  docker logs --tail 200 -f <name>\n");

  containers("");
  // The recipe is known but has no container, which earns advice on keeping the next one. An
  // unknown recipe, as further below, gets an error about its name instead.
  auto none = run("logs gemma-4-31b-nvfp4");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "error: no container for `gemma-4-31b-nvfp4` on this machine.\n"
            "Either it was never started here \u2014 `corvanectl status` lists what is running \u2014 or it started "
            "and exited: recipes run with `--rm`, so a container that dies is removed and its logs go with it.\n"
            "To keep the next one so its logs survive:\n"
            "    corvanectl run gemma-4-31b-nvfp4 --no-rm\n");
  auto unknown = run("logs no-such-recipe");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("error: no recipe named `no-such-recipe`", 0), 0u) << unknown.err;
}

// Spawned by hand, because the test has to read the output and send a signal while the command is
// still running.
TEST_F(ContainerCommands, LogsFollowStreamsUntilInterrupted) {
  containers("corvane-gemma-4-31b-nvfp4\tgemma-4-31b-nvfp4\trunning\tUp\timg\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output of the child becomes the writing end of the pipe, and the reading end stays
  // with the test.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, as a terminal's foreground job: the interrupt reaches docker too.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals are passed on to a new program. Clearing the mask and restoring
  // the default actions makes sure that the interrupt below takes effect, however the test itself
  // was started.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The attributes set above count only if their flags are named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // This child gets its variables from environ and not from the env prefix. They are removed again
  // after the spawn, so that they do not reach later tests.
  setenv("FAKE_DOCKER_STATE", state.path().c_str(), 1);
  setenv("CORVANECTL_CONFIG_DIR", config.path().c_str(), 1);
  // The short -f is used here, and the record at the end shows that docker is given --follow.
  std::vector<std::string> words{CORVANECTL_EXE, "logs", "-f", "gemma-4-31b-nvfp4"};
  std::vector<char*> argv;
  // The pointers refer to the strings in words, which therefore must not change until the spawn is
  // done. The null pointer marks the end of the list.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  unsetenv("FAKE_DOCKER_STATE");
  unsetenv("CORVANECTL_CONFIG_DIR");
  // As long as the test held the writing end too, a read would not report the end of the output,
  // and a child that died early would leave the loop below waiting.
  close(out[1]);

  // The lines arrive while docker is still following: nothing waits for the end.
  std::string got;
  char buf[256];
  // A read may return part of a line or several lines, so the pieces are gathered until the marker
  // shows up. A result of 0 means that the command ended too soon and fails the test with what had
  // arrived.
  while (got.find("following\n") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still streaming
  // A negative number addresses the whole process group, whose id equals the child's because it
  // was spawned with group 0. The fake docker, started inside that group, gets the interrupt as
  // well.
  kill(-pid, SIGINT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  EXPECT_EQ(got, "log of corvane-gemma-4-31b-nvfp4, last 100 lines\nfollowing\n");
  // Both endings are accepted: killed by the signal, or an exit status other than 0, such as the
  // 130 that the fake gives on an interrupt.
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0);
  EXPECT_NE(calls().find("logs --tail 100 --follow corvane-gemma-4-31b-nvfp4\n"), std::string::npos);
}

TEST_F(ContainerCommands, RecipesOfARemoteRegistryResolveToTheirLabel) {
  // A local git repository stands for the remote one, so the test needs git but no network.
  TempDir repo, cache;
  write_file(repo / "recipes" / "mine.yaml", "model: m\ncontainer: c\nruntime: corvane\n");
  io::process::StdProcessRunner git;
  // The identity is given on the command line, so the commit works on a machine where git has no
  // user set up.
  for (std::vector<std::string> argv : {std::vector<std::string>{"init", "-q"}, {"add", "."},
                                        {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
                                         "-m", "recipes"}}) {
    // Puts the program and the repository before the words of each step, giving for example "git
    // -C <repo> add .".
    argv.insert(argv.begin(), {"git", "-C", repo.path().string()});
    auto o = git.run(argv);
    ASSERT_TRUE(o.ok() && o->code == 0);
  }
  // run() reads env on each call, so from here on all commands use this cache directory and find
  // the clone that `registry add` makes.
  env += "XDG_CACHE_HOME='" + cache.path().string() + "' ";
  auto added = run("registry add team '" + repo.path().string() + "'");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out.rfind("cloning ", 0), 0u);
  auto listed = run("registry list");
  EXPECT_NE(listed.out.find("\nteam          remote    " + repo.path().string() + "\n"), std::string::npos)
      << listed.out;

  containers("corvane-mine-rank0\tmine\trunning\tUp\timg\n");
  auto logs = run("logs @team/mine");
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, "log of corvane-mine-rank0, last 100 lines\n");
  auto stop = run("stop @team/mine");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped corvane-mine-rank0\n");
  // The first lookup uses the reference as typed, and no container is called corvane-@team/mine.
  // The second goes by the label, which holds the bare name mine, and finds the container. stop
  // asks by label at once. The registry commands made no docker calls, or they would be in this
  // record.
  EXPECT_EQ(calls(),
            "ps -a --filter name=^corvane-@team/mine$ --format {{.Names}}\n"
            "ps --filter label=io.corvanectl.recipe=mine --format {{.Names}}\n"
            "logs --tail 100 corvane-mine-rank0\n"
            "ps --filter label=io.corvanectl.recipe=mine --format {{.Names}}\n"
            "stop corvane-mine-rank0\n");

  // A registry name holding path parts is turned down with an error that quotes it.
  auto bad = run("registry add ../up u");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("error: `../up` cannot be used as a registry name", 0), 0u) << bad.err;
}

}  // namespace
