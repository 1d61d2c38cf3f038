/*
 * Runs the stop, status and logs commands against a scripted docker and checks the text they
 * print, the errors they return and often the exact command lines they issue. A test scripts its
 * replies first, keyed by argument vectors from the small builders below, then calls the command
 * with a resolver made from a plain map. The same vectors serve as the expected calls, so a
 * changed filter, format string or argument order in a command breaks the tests. Scenarios that
 * need different replies to the same docker command each get a runner of their own.
 */
#include "cli/commands/status.hpp"
#include "core/docker/containers.hpp"

#include <deque>
#include <map>

#include <gtest/gtest.h>

#include "support/fake_host.hpp"
#include "support/fake_process.hpp"

namespace {

using testsupport::FakeHost;
using testsupport::ScriptedRunner;
using Argv = std::vector<std::string>;

const Argv kManaged{"docker", "ps", "--filter", "label=io.corvanectl.managed=1", "--format", "{{.Names}}"};
// Tabs separate the three fields, so a status such as `Up 2 minutes` keeps its spaces when the
// line is split into columns.
const Argv kStatusListing{"docker", "ps", "--filter", "label=io.corvanectl.managed=1", "--format",
                          "{{.Names}}\t{{.Status}}\t{{.Image}}"};
// Ends in a newline, while the messages expected further down do not, so the commands have to trim
// docker's text.
const char* kDaemonDown = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n";

Argv running_of(const std::string& label) {
  return {"docker", "ps", "--filter", "label=io.corvanectl.recipe=" + label, "--format", "{{.Names}}"};
}
// With `-a` docker also lists containers that have exited, which is how logs can find one that no
// longer runs.
Argv all_of(const std::string& label) {
  return {"docker", "ps", "-a", "--filter", "label=io.corvanectl.recipe=" + label, "--format", "{{.Names}}"};
}
// Docker matches a name filter as a pattern anywhere in the name, so the anchors matter: without
// them `corvane-q` would also match `corvane-qwen`.
Argv probe_of(const std::string& name) {
  return {"docker", "ps", "-a", "--filter", "name=^" + name + "$", "--format", "{{.Names}}"};
}
Argv stop_of(const std::string& name) { return {"docker", "stop", name}; }

// Resolves the names it knows to an id, everything else to a suggestion error.
commands::status::Resolver resolver(std::map<std::string, std::string> known) {
  // The map is captured by value because the lambda outlives the function's parameter.
  return [known](std::string_view arg) -> base::Result<std::string> {
    if (auto it = known.find(std::string(arg)); it != known.end()) return it->second;
    return base::fail(base::Error::format("no recipe named `{}`", arg));
  };
}

struct Fixture : ::testing::Test {
  // Has to be declared before the three references, which bind to its parts: members are
  // initialised in declaration order.
  FakeHost console;
  ScriptedRunner& docker = console.runner;
  std::string& out = console.out_text;
  std::string& err = console.err_text;
  // A deque keeps references to its elements valid when emplace_back adds another, so a host
  // returned by with() stays usable after later calls. A vector could move its elements.
  std::deque<FakeHost> others;

  // The same host with another docker.
  FakeHost& with(ScriptedRunner& runner) { return others.emplace_back(console, runner); }
};

using Stop = Fixture;

TEST_F(Stop, AllStopsEveryManagedContainerAndSumsUpFailures) {
  // The padded name and the blank line must be cleaned up, leaving three containers. The two
  // failures differ: b is a real one, while docker's `No Such Container` for c, whatever its
  // letter case, means that c is already gone.
  docker.on(kManaged, ScriptedRunner::ok("corvane-a\n  corvane-b \n\ncorvane-c\n"))
      .on(stop_of("corvane-a"), ScriptedRunner::ok("corvane-a\n"))
      .on(stop_of("corvane-b"), ScriptedRunner::exit(1, "Error response from daemon: cannot stop: permission denied\n"))
      .on(stop_of("corvane-c"), ScriptedRunner::exit(1, "Error response from daemon: No Such Container: corvane-c\n"));
  // With `all` set the recipe name plays no part, so the empty resolver does no harm.
  auto r = commands::status::stop(console, resolver({}), {.recipe = "ignored", .all = true});
  ASSERT_FALSE(r.ok());
  // Counts b alone: one of the three stopped and one was merely not running.
  EXPECT_EQ(r.error().message(), "could not stop 1 container(s): corvane-b");
  EXPECT_EQ(out, "stopped corvane-a\ncorvane-c is not running\n");
  EXPECT_EQ(err, "could not stop corvane-b: Error response from daemon: cannot stop: permission denied\n");
  // The stop of c follows the failed stop of b, so one container's failure does not keep the rest
  // from being tried.
  EXPECT_EQ(docker.argvs(),
            (std::vector<Argv>{kManaged, stop_of("corvane-a"), stop_of("corvane-b"), stop_of("corvane-c")}));
}

TEST_F(Stop, AllWithNothingRunningOrADeadDaemon) {
  docker.on(kManaged, ScriptedRunner::ok("\n"));
  EXPECT_TRUE(commands::status::stop(console, resolver({}), {.all = true}).ok());
  EXPECT_EQ(out, "nothing running\n");

  // A fresh runner, because `docker` already holds a successful reply for this same command line.
  ScriptedRunner down;
  down.on(kManaged, ScriptedRunner::exit(1, kDaemonDown));
  auto r = commands::status::stop(with(down), resolver({}), {.all = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "`docker ps` failed: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
}

TEST_F(Stop, NeedsARecipeOrAll) {
  auto r = commands::status::stop(console, resolver({}), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "name a recipe to stop, or pass --all");
  // The missing argument is refused before docker is asked anything.
  EXPECT_TRUE(docker.calls().empty());
}

TEST_F(Stop, ResolvedRecipeStopsItsRunningContainersByLabel) {
  docker.on(running_of("qwen3-8b"), ScriptedRunner::ok("corvane-qwen3-8b-rank0\ncorvane-qwen3-8b-rank1\n"))
      .on_program("docker", ScriptedRunner::ok());
  // The typed reference is first resolved to `qwen3-8b`, and that id, not the text with its
  // `@corvane/` prefix, is what the label filter carries.
  ASSERT_TRUE(commands::status::stop(console, resolver({{"@corvane/qwen3-8b", "qwen3-8b"}}),
                                     {.recipe = "@corvane/qwen3-8b"})
                  .ok());
  EXPECT_EQ(out, "stopped corvane-qwen3-8b-rank0\nstopped corvane-qwen3-8b-rank1\n");
}

TEST_F(Stop, ResolvedRecipeWithoutRunningContainerIsANotice) {
  // Only running containers are asked for, so a stopped one that still exists is not stopped.
  docker.on(running_of("qwen3-8b"), ScriptedRunner::ok(""));
  // The query uses the resolved id `qwen3-8b`, while the notice repeats `qwen` as typed.
  ASSERT_TRUE(commands::status::stop(console, resolver({{"qwen", "qwen3-8b"}}), {.recipe = "qwen"}).ok());
  EXPECT_EQ(out, "qwen is not running\n");
  EXPECT_EQ(docker.argvs(), std::vector<Argv>{running_of("qwen3-8b")});
}

// Three kinds of docker failure are each tried with an argument that resolves and one that does
// not, six runs in all. In each, docker's failure must come back; for the unknown name it takes
// precedence over the resolver's own error, since an unanswered listing proves nothing about what
// runs.
TEST_F(Stop, FailedListingIsNeverReportedAsNotRunning) {
  struct Case {
    const char* what;
    ScriptedRunner::Reply reply;
    const char* chain;
  } cases[] = {
      {"daemon down", ScriptedRunner::exit(1, kDaemonDown),
       "`docker ps` failed: Cannot connect to the Docker daemon at unix:///var/run/docker.sock."},
      {"permission denied",
       ScriptedRunner::exit(1, "permission denied while trying to connect to the Docker daemon socket\n"),
       "`docker ps` failed: permission denied while trying to connect to the Docker daemon socket"},
      {"docker missing", ScriptedRunner::not_found(), "failed to run `docker`: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    for (const char* arg : {"known", "unknown"}) {
      ScriptedRunner failing;
      failing.on_program("docker", c.reply);
      FakeHost h;
      h.use_runner(failing);
      auto r = commands::status::stop(h, resolver({{"known", "known-id"}}), {.recipe = arg});
      ASSERT_FALSE(r.ok()) << c.what << " " << arg;
      EXPECT_EQ(r.error().alternate(), c.chain) << c.what << " " << arg;
      // Empty output rules out an `is not running` notice printed ahead of the error.
      EXPECT_EQ(h.out_text, "") << c.what << " " << arg;
    }
  }
}

TEST_F(Stop, UnresolvedArgumentFallsBackToTheLabelAsTyped) {
  // A recipe removed from its registry whose container still runs.
  docker.on(running_of("gone"), ScriptedRunner::ok("corvane-gone\n")).on(stop_of("corvane-gone"), ScriptedRunner::ok());
  ASSERT_TRUE(commands::status::stop(console, resolver({}), {.recipe = "gone"}).ok());
  EXPECT_EQ(out, "stopped corvane-gone\n");

  // When the label finds nothing either, the resolver's error is returned instead of a `not
  // running` notice, so a mistyped name is reported as such.
  ScriptedRunner none;
  none.on(running_of("nope"), ScriptedRunner::ok(""));
  auto r = commands::status::stop(with(none), resolver({}), {.recipe = "nope"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no recipe named `nope`");
}

TEST_F(Stop, DockerThatCannotStartEndsTheStoppingAtOnce) {
  // A docker program that cannot be started would fail for b too, so the loop ends at a. This
  // differs from a stop that ran and exited with 1, after which the remaining containers are still
  // tried.
  docker.on(kManaged, ScriptedRunner::ok("a\nb\n")).on(stop_of("a"), ScriptedRunner::not_found());
  auto r = commands::status::stop(console, resolver({}), {.all = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), "failed to run `docker`: No such file or directory (os error 2)");
  EXPECT_EQ(docker.argvs(), (std::vector<Argv>{kManaged, stop_of("a")}));
  // The error is only returned, not also printed as a failure of container a.
  EXPECT_EQ(out + err, "");
}

using Status = Fixture;

TEST_F(Status, AlignsColumnsInCharacters) {
  // Five characters more than the 40 of the name column: the name is printed whole and pushes the
  // rest of its row to the right.
  std::string long_name(45, 'n');
  docker.on(kStatusListing, ScriptedRunner::ok("corvane-qwen3-8b\tUp 2 minutes\tvllm/vllm:0.9\n"
                                               "\n" +
                                               long_name + "\tUp 1 second\timg\textra\n"
                                               "caf\u00e9-\u00fcber\tUp 3 h\timg2\n"
                                               "no-tabs-at-all\n"));
  ASSERT_TRUE(commands::status::status(console).ok());
  // Columns are 40 and 24 characters wide with two spaces between. `café-über` gets 31 spaces
  // because it counts as 9 characters, though it takes 11 bytes in UTF-8. The blank line and the
  // fourth field `extra` are dropped, and a line without tabs leaves its status and image empty.
  EXPECT_EQ(out,
            "CONTAINER" + std::string(31, ' ') + "  STATUS" + std::string(18, ' ') + "  IMAGE\n" +
                "corvane-qwen3-8b" + std::string(24, ' ') + "  Up 2 minutes" + std::string(12, ' ') +
                "  vllm/vllm:0.9\n" + long_name + "  Up 1 second" + std::string(13, ' ') + "  img\n" +
                "caf\u00e9-\u00fcber" + std::string(31, ' ') + "  Up 3 h" + std::string(18, ' ') + "  img2\n" +
                "no-tabs-at-all" + std::string(26, ' ') + "  " + std::string(24, ' ') + "  \n");
}

TEST_F(Status, NothingRunningOrDaemonDown) {
  // Output of nothing but whitespace counts as an empty listing, and then the column headings are
  // not printed either.
  docker.on(kStatusListing, ScriptedRunner::ok(" \n"));
  ASSERT_TRUE(commands::status::status(console).ok());
  EXPECT_EQ(out, "nothing running\n");

  ScriptedRunner down;
  down.on(kStatusListing, ScriptedRunner::exit(1, kDaemonDown));
  auto r = commands::status::status(with(down));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "`docker ps` failed: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
}

using Logs = Fixture;

Argv logs_of(const std::string& tail, bool follow, const std::string& name) {
  Argv argv{"docker", "logs", "--tail", tail};
  if (follow) argv.push_back("--follow");
  argv.push_back(name);
  return argv;
}

TEST_F(Logs, NamedContainerIsStreamedWithTailAndFollow) {
  docker.on(probe_of("corvane-qwen"), ScriptedRunner::ok("corvane-qwen\n")).on_program("docker", ScriptedRunner::ok());
  ASSERT_TRUE(commands::status::logs(console, resolver({{"qwen", "qwen"}}), {.recipe = "qwen"}).ok());
  ASSERT_TRUE(
      commands::status::logs(console, resolver({{"qwen", "qwen"}}), {.recipe = "qwen", .follow = true, .tail = 0})
          .ok());
  // Each logs call makes two docker calls, the probe and then the read, so the reads are at 1 and
  // 3. The first shows the default tail of 100; the second shows that a tail of 0 is passed on and
  // not taken as unset.
  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].argv, logs_of("100", false, "corvane-qwen"));
  EXPECT_TRUE(calls[1].streaming);
  EXPECT_EQ(calls[3].argv, logs_of("0", true, "corvane-qwen"));
  EXPECT_TRUE(calls[3].streaming);
}

TEST_F(Logs, QualifiedReferenceProbesAsTypedThenFindsTheLabelOfTheId) {
  // The probe puts `corvane-` before the text as typed and misses, and only then does the label
  // lookup use the id. One running container settles the choice, so no `-a` listing follows.
  docker.on(probe_of("corvane-@team/qwen"), ScriptedRunner::ok(""))
      .on(running_of("qwen"), ScriptedRunner::ok("corvane-qwen-rank0\n"))
      .on_program("docker", ScriptedRunner::ok());
  ASSERT_TRUE(commands::status::logs(console, resolver({{"@team/qwen", "qwen"}}), {.recipe = "@team/qwen"}).ok());
  EXPECT_EQ(docker.argvs(), (std::vector<Argv>{probe_of("corvane-@team/qwen"), running_of("qwen"),
                                              logs_of("100", false, "corvane-qwen-rank0")}));
}

TEST_F(Logs, FailedProbeStillTriesTheContainerName) {
  // A probe that fails is not proof that the container is missing, so `docker logs` is still tried
  // and its own exit status becomes the error.
  docker.on(probe_of("corvane-q"), ScriptedRunner::exit(1, "daemon down"))
      .on_program("docker", ScriptedRunner::exit(1));
  auto r = commands::status::logs(console, resolver({{"q", "q"}}), {.recipe = "q"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`docker logs` exited with status 1");
  EXPECT_EQ(docker.argvs().back(), logs_of("100", false, "corvane-q"));
}

TEST_F(Logs, ChoosingAmongLabelledContainers) {
  struct Case {
    const char* running;
    const char* all;
    // A container name where logs should succeed, otherwise the full error text. A single running
    // container wins even beside exited ones, a single exited one will do when none runs, and
    // anything else is an error that lists what the `-a` query found.
    const char* picked;  // or the error
  } cases[] = {
      {"r0\n", "r0\nr1\n", "r0"},
      {"", "old\n", "old"},
      {"r0\nr1\n", "r0\nr1\n",
       "`q` has 2 containers on this machine: r0, r1. Read one with:  docker logs --tail 200 -f <name>"},
      {"r0\nr1\n", "r0\nr1\nr2\n",
       "`q` has 3 containers on this machine: r0, r1, r2. Read one with:  docker logs --tail 200 -f <name>"},
      {"", "a\nb\n",
       "`q` has 2 containers on this machine (none running): a, b. Read one with:  docker logs --tail 200 -f <name>"},
      {"", "",
       "no container for `q` on this machine.\n"
       "Either it was never started here \u2014 `corvanectl status` lists what is running \u2014 or it started and "
       "exited: recipes run with `--rm`, so a container that dies is removed and its logs go with it.\n"
       "To keep the next one so its logs survive:\n"
       "    corvanectl run q --no-rm"},
  };
  for (const auto& c : cases) {
    ScriptedRunner d;
    d.on(probe_of("corvane-q"), ScriptedRunner::ok(""))
        .on(running_of("q-id"), ScriptedRunner::ok(c.running))
        .on(all_of("q-id"), ScriptedRunner::ok(c.all))
        .on_program("docker", ScriptedRunner::ok());
    auto r = commands::status::logs(with(d), resolver({{"q", "q-id"}}), {.recipe = "q"});
    // Both branches compare with `picked`, so a case that ends the wrong way fails: a container
    // name never equals the error text, nor the reverse.
    if (r.ok()) {
      EXPECT_EQ(d.argvs().back(), logs_of("100", false, c.picked)) << c.running << "|" << c.all;
    } else {
      EXPECT_EQ(r.error().message(), c.picked) << c.running << "|" << c.all;
      // The last call was a listing, so no `docker logs` was started before the error.
      EXPECT_FALSE(d.calls().back().streaming);
    }
  }
}

TEST_F(Logs, UnresolvedArgumentUsesLabelledContainersOfTheArgument) {
  docker.on(all_of("gone"), ScriptedRunner::ok("corvane-gone\n"))
      .on(probe_of("corvane-gone"), ScriptedRunner::ok("corvane-gone\n"))
      .on_program("docker", ScriptedRunner::ok());
  ASSERT_TRUE(commands::status::logs(console, resolver({}), {.recipe = "gone"}).ok());
  EXPECT_EQ(docker.argvs().back(), logs_of("100", false, "corvane-gone"));

  // Unlike stop, logs returns the resolver's error even when the listing itself fails, and asks
  // docker nothing beyond that one query.
  for (auto reply : {ScriptedRunner::ok(""), ScriptedRunner::exit(1, kDaemonDown), ScriptedRunner::not_found()}) {
    ScriptedRunner d;
    d.on_program("docker", reply);
    auto r = commands::status::logs(with(d), resolver({}), {.recipe = "nope"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), "no recipe named `nope`");
    EXPECT_EQ(d.argvs(), std::vector<Argv>{all_of("nope")});
  }
}

TEST_F(Logs, DockerLogsFailureCarriesItsStatus) {
  docker.on(probe_of("corvane-q"), ScriptedRunner::ok("corvane-q")).on_program("docker", ScriptedRunner::exit(-1));
  auto r = commands::status::logs(console, resolver({{"q", "q"}}), {.recipe = "q"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "`docker logs` exited with status -1");
}

TEST(StatusLines, TrimmedAndNonblank) {
  // Covers a padded line, a CRLF ending, lines of whitespace alone, a tab inside a line and a last
  // line without a newline.
  std::string text = "  a \r\n\r\n\t\nb\tc\r\n  \nlast";
  EXPECT_EQ(docker::containers::trimmed_lines(text), (std::vector<std::string>{"a", "b\tc", "last"}));
  // Blank lines are dropped here too, but the kept ones stay untouched, with leading spaces and
  // `\r` still in place.
  EXPECT_EQ(docker::containers::nonblank_lines(text), (std::vector<std::string>{"  a \r", "b\tc\r", "last"}));
  EXPECT_TRUE(docker::containers::trimmed_lines("").empty());
}

}  // namespace
