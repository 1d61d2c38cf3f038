// The `bench` commands against a real agent on loopback: the node has a bench configuration,
// a real engine checkout, a fake build tool that "builds" a fake engine, and the command
// line's machine paired with it and granted bench there. Submit, run to a pass with the
// records brought home, refuse to fetch over them, and cancel a job whose run hangs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/identity/identity.hpp"
#include "support/agent_key.hpp"
#include "support/agent_process.hpp"
#include "support/git.hpp"
#include "support/loopback.hpp"
#include "support/pair_ceremony.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::AgentProcess;
using testsupport::TempDir;

// The engine the fake build tool "builds": it knows one gate with two parameters, writes a
// gate record where the run's worktree keeps them and says it passed; with hang=1 it waits,
// with end=exit2 it exits 2 after its pass line and with end=kill it is killed by SIGKILL
// there. While the file "$FAKE_MARK.list" exists its gate list fails with a hostile text.
constexpr const char* kEngine = R"(#!/bin/sh
case "$1 $2" in
  "benchmark list")
    if [ -e "$FAKE_MARK.list" ]; then printf 'no gates \033]0;owned\007\033[31mred\033[0m\n' >&2; exit 1; fi
    echo '[{"id":"decode-floor"}]';;
  "benchmark show") echo '{"params":[{"key":"hang"},{"key":"end"}]}';;
  "benchmark run")
    case "$*" in *hang=1*) : > "$FAKE_MARK"; sleep 60;; esac
    mkdir -p .benchmarks/decode-floor
    printf '{"tokens_per_s":42}' > .benchmarks/decode-floor/run.json
    echo "warming up"
    echo "Pass: within the floor"
    case "$*" in *end=exit2*) exit 2;; *end=kill*) kill -KILL $$;; esac;;
  *) exit 9;;
esac
)";

constexpr const char* kCargo = R"(#!/bin/sh
mkdir -p "$CARGO_TARGET_DIR/release" && cp "$FAKE_ENGINE" "$CARGO_TARGET_DIR/release/cor"
)";

struct Ran {
  std::optional<int> status;
  std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    lines.push_back(text.substr(from, nl - from));
  return lines;
}

struct Bench {
  TempDir scratch;
  stdfs::path node_dir = scratch / "node", cli_dir = scratch / "cli", bin = scratch / "bin";
  stdfs::path repo = scratch / "repo", mark = scratch / "hanging";
  identity::Identity node_key = testsupport::planted_key(node_dir / "config");
  identity::Identity cli_key = testsupport::planted_key(cli_dir / "config");
  std::uint16_t peer_port = testsupport::free_port();
  std::string sha;
  std::unique_ptr<AgentProcess> agent;

  std::string path() const { return bin.string() + ":/usr/bin:/bin"; }
  std::string node() const { return "127.0.0.1:" + std::to_string(peer_port); }

  // `wrapper` runs the agent (as for `AgentProcess`).
  void start(const std::vector<std::string>& wrapper = {}) {
    testsupport::write_file(bin / "docker", "#!/bin/sh\nexit 1\n", true);
    testsupport::write_file(bin / "nvidia-smi", "#!/bin/sh\nexit 9\n", true);
    // No engine process of another test makes this node look busy.
    testsupport::write_file(bin / "pgrep", "#!/bin/sh\nexit 1\n", true);
    testsupport::write_file(bin / "cargo", kCargo, true);
    testsupport::write_file(bin / "engine", kEngine, true);

    // The engine checkout: a clone, so that its commit is on the trusted remote.
    const auto upstream = scratch / "upstream";
    testsupport::write_file(upstream / "README", "engine\n");
    testsupport::commit_tree(upstream);
    testsupport::git({"clone", "-q", upstream.string(), repo.string()});
    io::process::StdProcessRunner runner;
    auto head = runner.run({"git", "-C", repo.string(), "rev-parse", "HEAD"});
    ASSERT_TRUE(head.ok());
    sha = head->stdout.substr(0, 40);
    stdfs::create_directories(scratch / "home");

    testsupport::write_file(node_dir / "config" / "bench.yaml",
                            "corvane_repo: " + repo.string() + "\ncorvane_home: " + (scratch / "home").string() +
                                "\nhardware: gb10\ncache_dir: " + (scratch / "cache").string() +
                                "\nenv:\n  PATH_PREPEND: " + bin.string() + "\n  FAKE_ENGINE: " +
                                (bin / "engine").string() + "\n  FAKE_MARK: " + mark.string() +
                                "\nmin_free_fraction: 0\nmin_free_disk_bytes: 0\nsync_recipes: false\n"
                                "cancel_grace_s: 1\n");
    // Paired as a person pairs them, then the bench grant given on the node.
    const std::string paired = testsupport::pair_dirs(node_dir, cli_dir, testsupport::free_port(), path());
    ASSERT_EQ(paired, "");
    AgentProcess grant({"peer", "grant-bench", cli_key.node_id().to_string()}, testsupport::agent_env(node_dir, path()),
                       node_dir);
    ASSERT_EQ(grant.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << grant.err();

    agent = std::make_unique<AgentProcess>(
        std::vector<std::string>{"agent", "run", "--port", std::to_string(testsupport::free_port()), "--peer-port",
                                 std::to_string(peer_port), "--no-discovery"},
        testsupport::agent_env(node_dir, path()), node_dir, wrapper);
    ASSERT_TRUE(agent->wait_for_err("peer channel on 0.0.0.0:" + std::to_string(peer_port) + "\n")) << agent->err();
  }

  Ran bench(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) {
    args.insert(args.begin(), "bench");
    AgentProcess p(args, testsupport::agent_env(cli_dir, path()), cli_dir);
    Ran r;
    r.status = p.wait_exit(limit);
    r.out = p.out();
    r.err = p.err();
    return r;
  }
};

TEST(BenchE2E, SubmitRunFetchAndCancelAgainstARealNode) {
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  const std::string node_hex = b.node_key.node_id().to_string();
  const std::string key = "cli-" + b.sha.substr(0, 12) + "-decode-floor-e3b0c442";

  Ran first = b.bench({"submit", b.node(), "--sha", b.sha, "--gate", "decode-floor"});
  ASSERT_EQ(first.status, std::optional<int>(0)) << first.err << b.agent->err();
  std::smatch m;
  const std::regex submitted("(jb-[0-9a-z-]+) " + key + " on " + b.node() + " \\(" + node_hex +
                             "\\) \u2014 (Queued|Preparing|Building|Running|Collecting|Done), position [0-9]+\n");
  ASSERT_TRUE(std::regex_match(first.out, m, submitted)) << first.out;
  const std::string job = m[1];

  Ran again = b.bench({"submit", b.node(), "--sha", b.sha, "--gate", "decode-floor"});
  ASSERT_EQ(again.status, std::optional<int>(0)) << again.err;
  EXPECT_EQ(again.out.rfind(job + " " + key + " (existing) on " + b.node() + " (" + node_hex + ") \u2014 ", 0), 0u)
      << again.out;

  // The same job, followed from its first event to its pass, its record brought home.
  const auto out_dir = b.scratch / "records";
  Ran run = b.bench({"run", b.node(), "--sha", b.sha, "--gate", "decode-floor", "--out-dir", out_dir.string(),
                     "--json"});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << b.agent->err();
  EXPECT_EQ(run.err, job + " " + key + " (existing) on " + b.node() + " (" + b.node_key.node_id().short_form() +
                         ")\n");
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0].rfind("{\"job\":\"" + job + "\",\"seq\":1,", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"kind\":\"queued\""), std::string::npos) << lines[0];
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("{\"job\":\"" + job + "\",\"seq\":" + std::to_string(i + 1) + ",", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i].find("heartbeat"), std::string::npos) << lines[i];
  }
  EXPECT_NE(run.out.find("\"kind\":\"verdict\",\"verdict\":{\"kind\":\"pass\",\"text\":\"within the floor\"}"),
            std::string::npos)
      << run.out;
  const std::string& done = lines[lines.size() - 2];
  EXPECT_NE(done.find("\"kind\":\"done\",\"outcome\":\"completed\",\"exit_code\":0"), std::string::npos) << done;
  const std::string record = R"({"tokens_per_s":42})";
  const auto fetched = out_dir / ".benchmarks" / "decode-floor" / "run.json";
  EXPECT_EQ(testsupport::read_file(fetched), record);
  const std::string& summary = lines.back();
  EXPECT_EQ(summary.rfind("{\"job_id\":\"" + job + "\",\"outcome\":{\"outcome\":\"completed\",\"exit_code\":0,", 0),
            0u)
      << summary;
  EXPECT_NE(summary.find("\"passed\":true,\"files\":[{\"name\":\"run.json\",\"relative_path\":\".benchmarks/"
                         "decode-floor/run.json\",\"path\":\"" +
                         fetched.string() + "\",\"bytes\":19,"),
            std::string::npos)
      << summary;

  // A second fetch into the same directory stops at the file already there and leaves it be.
  testsupport::write_file(fetched, "mine");
  Ran refetch = b.bench({"fetch", b.node(), job, "--out-dir", out_dir.string()});
  EXPECT_EQ(refetch.status, std::optional<int>(1)) << refetch.err;
  EXPECT_EQ(refetch.out, "");
  EXPECT_NE(refetch.err.find("writing " + fetched.string() + ": "), std::string::npos) << refetch.err;
  EXPECT_EQ(testsupport::read_file(fetched), "mine");

  // The finished job as text: its events, the node's job table and the artifact listing.
  Ran text = b.bench({"attach", b.node(), job});
  EXPECT_EQ(text.status, std::optional<int>(0)) << text.err;
  std::vector<std::string> shown = lines_of(text.out);
  ASSERT_EQ(shown.size(), 10u) << text.out;
  EXPECT_TRUE(std::regex_match(shown[0], std::regex("\\[[0-9]{2}:[0-9]{2}:[0-9]{2} #1\\] queued at position 1")))
      << shown[0];
  EXPECT_EQ(shown[5], "  run| warming up");
  EXPECT_NE(shown[9].find(" #9] done \u2014 exit 0, Pass: within the floor, record .benchmarks/decode-floor/run.json"),
            std::string::npos)
      << shown[9];
  Ran table = b.bench({"status", b.node()});
  EXPECT_EQ(table.status, std::optional<int>(0)) << table.err;
  EXPECT_EQ(table.out.rfind("JOB                     STATE       GATE                        SHA           SEQ  OUTCOME\n"
                            "jb-", 0),
            0u)
      << table.out;
  EXPECT_NE(table.out.find(job + "  done        decode-floor                " + b.sha.substr(0, 10) +
                           "      9  exit 0, Pass: within the floor, record .benchmarks/decode-floor/run.json\n"),
            std::string::npos)
      << table.out;
  Ran listed = b.bench({"artifacts", b.node(), job});
  EXPECT_EQ(listed.status, std::optional<int>(0)) << listed.err;
  EXPECT_EQ(lines_of(listed.out).at(0), "record              19  3677a1f4417f  .benchmarks/decode-floor/run.json");
  EXPECT_EQ(lines_of(listed.out).at(1).rfind("runlog    ", 0), 0u) << listed.out;

  // One healthy node and one with nothing listening: both shown, the second's status kept.
  const std::string silent = "127.0.0.1:" + std::to_string(testsupport::free_port());
  Ran nodes = b.bench({"nodes", b.node() + "," + silent});
  EXPECT_EQ(nodes.status, std::optional<int>(2)) << nodes.err;
  EXPECT_EQ(nodes.err, "");
  EXPECT_EQ(nodes.out.rfind(b.node() + "  ", 0), 0u) << nodes.out;
  EXPECT_NE(nodes.out.find(" (" + b.node_key.node_id().short_form() + ")  corvanectl "), std::string::npos) << nodes.out;
  EXPECT_NE(nodes.out.find("  queue    idle  0 queued of 2  max run 10800 s\n"), std::string::npos) << nodes.out;
  EXPECT_NE(nodes.out.find("\n" + silent + "  ERROR unreachable: connecting to " + silent + ": "), std::string::npos)
      << nodes.out;

  // A job whose run hangs is cancelled while it runs; following it then ends as cancelled.
  Ran hang = b.bench({"submit", b.node(), "--sha", b.sha, "--gate", "decode-floor", "--param", "hang=1", "--json"});
  ASSERT_EQ(hang.status, std::optional<int>(0)) << hang.err;
  const std::regex hang_line("\\{\"node\":\"" + b.node() + "\",\"node_id\":\"" + node_hex +
                             "\",\"job_id\":\"(jb-[0-9a-z-]+)\",\"job_key\":\"cli-[^\"]+\",\"existing\":false,"
                             "\"state\":\"[a-z]+\",\"position\":[0-9]+\\}\n");
  ASSERT_TRUE(std::regex_match(hang.out, m, hang_line)) << hang.out;
  const std::string hung = m[1];
  for (int i = 0; i < 600 && !stdfs::exists(b.mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stdfs::exists(b.mark)) << b.agent->err();

  Ran cancel = b.bench({"cancel", b.node(), hung});
  EXPECT_EQ(cancel.status, std::optional<int>(0)) << cancel.err;
  // The runner may still be saving the running state when the engine has started.
  EXPECT_TRUE(cancel.out == hung + " on " + b.node() + ": Running\n" ||
              cancel.out == hung + " on " + b.node() + ": Building\n")
      << cancel.out;

  Ran attach = b.bench({"attach", b.node(), hung, "--json"});
  EXPECT_EQ(attach.status, std::optional<int>(6)) << attach.out << attach.err;
  std::vector<std::string> followed = lines_of(attach.out);
  ASSERT_GE(followed.size(), 2u) << attach.out;
  EXPECT_NE(followed[followed.size() - 2].find("\"kind\":\"done\",\"outcome\":\"cancelled\""), std::string::npos)
      << attach.out;
  EXPECT_EQ(followed.back(), "{\"code\":\"job_cancelled\",\"message\":\"cancelled by " +
                                 b.node_key.node_id().short_form() + "\",\"node_id\":\"" + node_hex +
                                 "\",\"retryable\":false}");

  // A script that stops reading while the events stream: the command ends with 7 and says
  // nothing more, where it cannot be heard.
  std::string env_text;
  for (const auto& [k, v] : testsupport::agent_env(b.cli_dir, b.path())) env_text += k + "=" + v + "\n";
  env_text.pop_back();
  const char* closed_reader = R"(import os, subprocess, sys
r, w = os.pipe()
os.close(r)
env = dict(line.split("=", 1) for line in sys.argv[1].split("\n"))
p = subprocess.run(sys.argv[2:], stdout=w, stderr=subprocess.PIPE, env=env, timeout=60)
sys.stdout.write("%d %s" % (p.returncode, p.stderr.decode()))
)";
  io::process::StdProcessRunner runner;
  auto gone = runner.run({"/usr/bin/python3", "-c", closed_reader, env_text, CORVANECTL_EXE, "bench", "attach",
                          b.node(), hung, "--json"});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->stdout, "7 ") << gone->stderr;

  b.agent->signal(SIGINT);
  EXPECT_TRUE(b.agent->wait_exit().has_value());
}

// How a finished job is judged and shown, through the real command against a real node whose
// agent cannot write where the permission bits forbid it (root's override dropped): a pass
// line followed by exit 2 or by a SIGKILL is a failed job (5); a node's hostile reason
// reaches the terminal without its escapes; a cancel whose record cannot be written is
// refused and the job stays queued, and one whose done line cannot be journaled is refused.
TEST(BenchE2E, FailedRunsFailHostileReasonsAreNeutralisedAndAnUnrecordedCancelIsNotDone) {
  if (geteuid() != 0 || !stdfs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the agent without root's permission override";
  Bench b;
  ASSERT_NO_FATAL_FAILURE(b.start({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"}));
  const auto run = [&](const std::string& end, bool json) {
    std::vector<std::string> args{"run", b.node(), "--sha", b.sha, "--gate", "decode-floor", "--param", "end=" + end,
                                  "--out-dir", (b.scratch / ("out-" + end)).string()};
    if (json) args.push_back("--json");
    return b.bench(args);
  };

  // Every text form says the run failed, and why, before the gate's own words.
  const std::string said = "; the gate said Pass: within the floor";
  const std::string exited = "run failed: exit status 2" + said + ", record .benchmarks/decode-floor/run.json";
  const std::string killed_by = "run failed: killed by SIGKILL (signal 9)" + said;
  Ran exit2 = run("exit2", false);
  EXPECT_EQ(exit2.status, std::optional<int>(5)) << exit2.out << exit2.err << b.agent->err();
  EXPECT_NE(exit2.out.find("] done \u2014 " + exited + "\n"), std::string::npos) << exit2.out;
  EXPECT_NE(exit2.err.find("error: " + exited + "\n"), std::string::npos) << exit2.err;
  const std::string exit2_job = exit2.err.substr(0, exit2.err.find(' '));

  Ran killed = run("kill", true);
  EXPECT_EQ(killed.status, std::optional<int>(5)) << killed.out << killed.err << b.agent->err();
  const std::string killed_job = killed.err.substr(0, killed.err.find(' '));
  // The run summary, then the error as a JSON line.
  std::vector<std::string> lines = lines_of(killed.out);
  ASSERT_GE(lines.size(), 2u) << killed.out;
  const std::string& summary = lines[lines.size() - 2];
  EXPECT_NE(summary.find("\"outcome\":{\"outcome\":\"completed\",\"exit_code\":137,\"verdict\":{\"kind\":"
                              "\"pass\",\"text\":\"within the floor\"}"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"passed\":false,"), std::string::npos) << summary;
  EXPECT_EQ(lines.back().rfind("{\"code\":\"job_failed\",\"message\":\"" + killed_by, 0), 0u) << lines.back();

  // Followed again as text, and in the node's job table.
  Ran attached = b.bench({"attach", b.node(), killed_job});
  EXPECT_EQ(attached.status, std::optional<int>(5)) << attached.out << attached.err;
  EXPECT_NE(attached.out.find("] done \u2014 " + killed_by), std::string::npos) << attached.out;
  EXPECT_EQ(attached.err.rfind("error: " + killed_by, 0), 0u) << attached.err;
  Ran jobs = b.bench({"status", b.node()});
  EXPECT_EQ(jobs.status, std::optional<int>(0)) << jobs.err;
  const std::vector<std::string> rows = lines_of(jobs.out);
  const auto row_of = [&rows](const std::string& job) {
    for (const std::string& row : rows)
      if (row.rfind(job + " ", 0) == 0) return row;
    return std::string();
  };
  EXPECT_NE(row_of(exit2_job).find("  " + exited), std::string::npos) << jobs.out;
  EXPECT_NE(row_of(killed_job).find("  " + killed_by), std::string::npos) << jobs.out;

  // The node's reason holds a window-title and colour sequences.
  testsupport::write_file(b.mark.string() + ".list", "");
  Ran hostile = run("hostile", false);
  stdfs::remove(b.mark.string() + ".list");
  EXPECT_EQ(hostile.status, std::optional<int>(5)) << hostile.out << hostile.err;
  Ran table = b.bench({"status", b.node()});
  EXPECT_EQ(table.status, std::optional<int>(0)) << table.err;
  for (const std::string* text : {&hostile.out, &hostile.err, &table.out}) {
    EXPECT_EQ(text->find_first_of("\x1b\x07"), std::string::npos) << *text;
    EXPECT_NE(text->find("benchmark list --format json: no gates red"), std::string::npos) << *text;
  }

  // A job kept queued behind one that hangs, whose directory is read-only to the agent.
  Ran hang = b.bench({"submit", b.node(), "--sha", b.sha, "--gate", "decode-floor", "--param", "hang=1"});
  ASSERT_EQ(hang.status, std::optional<int>(0)) << hang.err;
  const std::string hung = hang.out.substr(0, hang.out.find(' '));
  for (int i = 0; i < 600 && !stdfs::exists(b.mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stdfs::exists(b.mark)) << b.agent->err();
  Ran queued = b.bench({"submit", b.node(), "--sha", b.sha, "--gate", "decode-floor", "--param", "end=later"});
  ASSERT_EQ(queued.status, std::optional<int>(0)) << queued.err;
  const std::string job = queued.out.substr(0, queued.out.find(' '));
  EXPECT_NE(queued.out.find(" \u2014 Queued, position 1\n"), std::string::npos) << queued.out;
  const stdfs::path dir = b.scratch / "cache" / "jobs" / job;
  ASSERT_TRUE(stdfs::is_directory(dir)) << dir;
  stdfs::permissions(dir, stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
                     stdfs::perm_options::remove);
  Ran refused = b.bench({"cancel", b.node(), job});
  stdfs::permissions(dir, stdfs::perms::owner_write, stdfs::perm_options::add);
  EXPECT_EQ(refused.status, std::optional<int>(4)) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("cannot record the cancel: writing " + (dir / "job.tmp.").string()), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find(": Permission denied (os error 13)"), std::string::npos) << refused.err;
  Ran still = b.bench({"status", b.node()});
  EXPECT_NE(still.out.find(job + "  queued "), std::string::npos) << still.out << still.err;

  // Writable again: the same cancel finishes it.
  Ran cancelled = b.bench({"cancel", b.node(), job});
  EXPECT_EQ(cancelled.status, std::optional<int>(0)) << cancelled.err;
  EXPECT_EQ(cancelled.out, job + " on " + b.node() + ": Done\n");

  // Another, whose record can be written but whose journal cannot: its done line is missing,
  // so the cancel is refused as unrecorded all the same.
  Ran later = b.bench({"submit", b.node(), "--sha", b.sha, "--gate", "decode-floor", "--param", "end=later2"});
  ASSERT_EQ(later.status, std::optional<int>(0)) << later.err;
  const std::string unjournaled = later.out.substr(0, later.out.find(' '));
  const stdfs::path events = b.scratch / "cache" / "jobs" / unjournaled / "events.ndjson";
  ASSERT_TRUE(stdfs::is_regular_file(events)) << events;
  stdfs::permissions(events, stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read);
  Ran undone = b.bench({"cancel", b.node(), unjournaled});
  stdfs::permissions(events, stdfs::perms::owner_write, stdfs::perm_options::add);
  EXPECT_EQ(undone.status, std::optional<int>(4)) << undone.out << undone.err;
  EXPECT_EQ(undone.out, "");
  EXPECT_NE(undone.err.find("the job is cancelled but its done event is not journaled: opening " + events.string() +
                            ": Permission denied (os error 13)"),
            std::string::npos)
      << undone.err;

  Ran stop = b.bench({"cancel", b.node(), hung});
  EXPECT_EQ(stop.status, std::optional<int>(0)) << stop.err;
  // Followed to its end, so the agent is not stopped while the hung engine is still being stopped.
  Ran ended = b.bench({"attach", b.node(), hung, "--json"});
  EXPECT_EQ(ended.status, std::optional<int>(6)) << ended.out << ended.err;

  b.agent->signal(SIGINT);
  EXPECT_TRUE(b.agent->wait_exit().has_value());
}

}  // namespace
