/*
 * Checks how the bench decides that a machine is too busy to measure on. The readings are gathered
 * by probe from pgrep, nvidia-smi, df, a meminfo file and a serve lease, and judge turns them into
 * an ordered list of reasons, where an empty list means free. The parsers are tested on literal
 * text, the gathering on scripted command output and temporary files, and judge on hand-built
 * probes. A reading that could not be taken is nullopt, which judge counts as zero available, so a
 * failed measurement blocks a run.
 */
#include "agent/bench/exclusive.hpp"

#include <gtest/gtest.h>

#include "support/fake_host.hpp"
#include "support/fake_process.hpp"
#include "support/paths.hpp"

namespace {

using bench::exclusive::Busy;
using bench::exclusive::Probe;
using testsupport::ScriptedRunner;

constexpr std::uint64_t kGiB = 1ull << 30;

// Renders the reasons in the order judge gave them, so comparing against a list also checks that
// order.
std::vector<std::string> texts(const std::vector<Busy>& reasons) {
  std::vector<std::string> out;
  for (const auto& b : reasons) out.push_back(bench::exclusive::to_string(b));
  return out;
}

TEST(Exclusive, JudgeReasonsAndTheirTexts) {
  using V = std::vector<std::string>;
  // The fields are, in order: available memory fraction, free disk bytes, engine pids, GPU app
  // lines, the running job and the pid of the serving engine. Rows that give fewer fields leave
  // the rest empty.
  Probe idle{0.9, 50 * kGiB, {}, {}, std::nullopt, std::nullopt};
  struct Case {
    const char* what;
    Probe probe;
    V want;
  } cases[] = {
      {"free", idle, {}},
      {"memory equal passes", {0.85, 50 * kGiB}, {}},
      {"memory just under", {0.849, 50 * kGiB}, {"85 % of host memory available, 85 % needed"}},
      {"no memory reading", {std::nullopt, 50 * kGiB}, {"0 % of host memory available, 85 % needed"}},
      {"disk low", {0.9, 1500000000}, {"1430 MiB free on the cache, 20480 MiB needed"}},
      {"disk equal passes", {0.9, 20 * kGiB}, {}},
      {"no disk reading", {0.9, std::nullopt}, {"0 MiB free on the cache, 20480 MiB needed"}},
      {"engines", {0.9, 50 * kGiB, {101, 202}}, {"cor pid 101,202"}},
      {"everything, in order",
       {std::nullopt, std::nullopt, {7}, {"9, python3", "10, x"}, "jb-1-2"},
       {"job jb-1-2 is running", "cor pid 7", "GPU compute app 9, python3", "GPU compute app 10, x",
        "0 % of host memory available, 85 % needed", "0 MiB free on the cache, 20480 MiB needed"}},
      // The engine this agent keeps serving is no load of its own, and skips the memory test.
      {"serving engine excused",
       {0.1, 50 * kGiB, {4242, 5}, {"4242, /usr/bin/cor", "42, other"}, std::nullopt, 4242},
       {"cor pid 5", "GPU compute app 42, other"}},
      {"serving pid is matched whole",
       {0.9, 50 * kGiB, {}, {"4242, /usr/bin/cor"}, std::nullopt, 42},
       {"GPU compute app 4242, /usr/bin/cor"}},
      {"serving does not excuse a missing memory reading",
       {std::nullopt, 50 * kGiB, {4242}, {}, std::nullopt, 4242},
       {"0 % of host memory available, 85 % needed"}},
  };
  // Both limits are inclusive: 0.85 and exactly 20 GiB (21474836480 bytes, 20480 MiB) pass. The
  // texts round differently: 0.849 is refused yet prints as 85 %, while 1500000000 bytes is 1430.5
  // MiB and prints as 1430.
  for (const auto& c : cases)
    EXPECT_EQ(texts(bench::exclusive::judge(c.probe, 21474836480ull, 0.85)), c.want) << c.what;

  // Compares the structured reasons, which carry the measured value and then the limit, without
  // going through their texts.
  auto reasons = bench::exclusive::judge({0.5, 1}, 2, 0.75);
  EXPECT_EQ(reasons, (std::vector<Busy>{{Busy::Memory{0.5, 0.75}}, {Busy::Disk{1, 2}}}));
}

TEST(Exclusive, PgrepOutputSkipsOurselvesAndNoise) {
  // 101 survives its carriage return and +202 reads as 202. The caller's own pid 55 is dropped
  // despite the spaces round it, and so are the word, the blank line, the negative number and
  // 4294967296, which is one more than 32 bits hold.
  EXPECT_EQ(bench::exclusive::parse_pids("101\r\n 55 \nabc\n+202\n\n4294967296\n-3\n", 55),
            (std::vector<std::uint32_t>{101, 202}));
}

TEST(Exclusive, MemoryFraction) {
  using bench::exclusive::free_fraction_of;
  EXPECT_EQ(free_fraction_of("MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 250 kB\n"), 0.25);
  // The lines may come in either order, and the first MemTotal wins: 250 / 1000 is 0.25, where the
  // later total of 1 would give 250.
  EXPECT_EQ(free_fraction_of("MemAvailable: 250 kB\nMemTotal: 1000 kB\nMemTotal: 1 kB\n"), 0.25);
  // A zero total gives no reading instead of a division by zero.
  EXPECT_EQ(free_fraction_of("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
  EXPECT_EQ(free_fraction_of("MemTotal: 1000 kB\n"), std::nullopt);
  EXPECT_EQ(free_fraction_of("MemTotal: lots\nMemAvailable: 1\n"), std::nullopt);
  io::fs::StdFileSystem files;
  EXPECT_EQ(bench::exclusive::free_fraction(files, "/nonexistent/meminfo"), std::nullopt);
}

TEST(Exclusive, DiskFreeFromDfCreatingTheDirectory) {
  testsupport::TempDir t;
  auto cache = t / "not/yet/cache";
  // The runner is scripted for this exact argument list, so a change to the df flags has to be
  // made here too.
  std::vector<std::string> df = {"df", "-B1", "--output=avail", cache.string()};
  ScriptedRunner runner;
  runner.on(df, ScriptedRunner::ok("    Avail\n 53687091200\n"));
  // 53687091200 bytes is 50 GiB; the header line and the padding are skipped.
  EXPECT_EQ(bench::exclusive::disk_free(runner, cache), 50 * kGiB);
  EXPECT_TRUE(std::filesystem::is_directory(cache));
  ScriptedRunner failing;
  failing.on(df, ScriptedRunner::exit(1));
  EXPECT_EQ(bench::exclusive::disk_free(failing, cache), std::nullopt);
  ScriptedRunner garbage;
  // A size with a unit suffix is not a plain byte count, so it gives no reading rather than 12.
  garbage.on(df, ScriptedRunner::ok("Avail\n12G\n"));
  EXPECT_EQ(bench::exclusive::disk_free(garbage, cache), std::nullopt);
  ScriptedRunner none;
  EXPECT_EQ(bench::exclusive::disk_free(none, cache), std::nullopt);
}

TEST(Exclusive, ProbeTrustsOnlyOurOwnLiveLease) {
  testsupport::TempDir t;
  testsupport::write_file(t / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 900 kB\n");
  // The lease names engine 4242 and owner 77. It counts when the owner is the pid passed to probe
  // and the engine is among the pids pgrep lists.
  testsupport::write_file(t / "home/serve-lease.json", R"({"pid": 4242, "port": 8000, "model": "m", "owner_pid": 77})");
  testsupport::FakeHost host;
  host.real_files();
  host.runner.on({"pgrep", "-x", "cor"}, ScriptedRunner::ok("4242\n5\n"));
  host.runner.on_program("nvidia-smi", ScriptedRunner::ok("4242, /usr/bin/cor\n"));
  host.runner.on_program("df", ScriptedRunner::ok("Avail\n53687091200\n"));

  auto p = bench::exclusive::probe(host, t / "cache", "jb-x", t / "home", {t / "meminfo", 77});
  // The serving pid stays in the engine and GPU lists; probe reports what it saw, and excusing it
  // is left to judge.
  EXPECT_EQ(p, (Probe{0.9, 50 * kGiB, {4242, 5}, {"4242, /usr/bin/cor"}, "jb-x", 4242}));

  // Another agent's lease, or a lease whose engine no longer runs, excuses nothing.
  EXPECT_EQ(bench::exclusive::probe(host, t / "cache", std::nullopt, t / "home", {t / "meminfo", 78}).serving,
            std::nullopt);
  // This runner scripts just the pgrep call, so the check below looks at the serving field alone.
  ScriptedRunner gone;
  gone.on({"pgrep", "-x", "cor"}, ScriptedRunner::ok("5\n"));
  host.use_runner(gone);
  EXPECT_EQ(bench::exclusive::probe(host, t / "cache", std::nullopt, t / "home", {t / "meminfo", 77}).serving,
            std::nullopt);
}

}  // namespace
