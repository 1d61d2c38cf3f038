/*
 * Checks how BenchConfig is loaded from bench.yaml in a state directory and how it builds the
 * environment of a child process. Node supplies real temporary directories and a minimal valid
 * text, to which many loading tests append lines before comparing the resulting fields or the
 * exact error. Loading has three outcomes here: disabled when the file is absent, a usable config,
 * or an error from reading, parsing or validating. The last test loads nothing and calls child_env
 * on a config filled in by hand.
 */
#include "agent/bench/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

using bench::config::BenchConfig;
using testsupport::TempDir;

// A state directory beside a usable engine checkout, home and cache.
struct Node {
  // Has to stay the first member: the paths below are built from it, and members are initialised
  // in declaration order.
  TempDir t;
  std::string repo = (t / "repo").string();
  std::string home = (t / "home").string();
  std::string cache = (t / "cache").string();
  std::filesystem::path state = t / "state";
  io::fs::StdFileSystem files;

  Node() {
    // An empty .git directory is enough for the repo to pass as a checkout. The cache directory is
    // deliberately absent from this list, as loading accepts a path that does not exist yet.
    std::filesystem::create_directories(t / "repo/.git");
    std::filesystem::create_directories(t / "home");
    std::filesystem::create_directories(state);
  }
  std::string required() const {
    return fmt::format("corvane_repo: {}\ncorvane_home: {}\nhardware: gb10\ncache_dir: {}\n", repo, home, cache);
  }
  // Each call replaces the file's text, which lets one Node serve a whole table of cases.
  auto load(const std::string& text) {
    testsupport::write_file(state / "bench.yaml", text);
    return BenchConfig::load(files, state);
  }
  std::string file() const { return (state / "bench.yaml").string(); }
};

TEST(BenchConfig, MissingFileDisablesWithTheFullPath) {
  Node n;
  // Calls the loader directly, because Node's own load would first write the file.
  auto r = BenchConfig::load(n.files, n.state);
  ASSERT_TRUE(r.ok());
  // A missing file is a successful result that holds Disabled, not an error, so callers have to
  // look at which alternative they got.
  auto* off = std::get_if<BenchConfig::Disabled>(&*r);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->reason, "no " + n.file() + " \u2014 write one to enable benchmark jobs (see docs/BENCH.md)");
}

TEST(BenchConfig, RequiredKeysAloneTakeEveryDefault) {
  Node n;
  auto r = n.load(n.required());
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  BenchConfig want;
  want.corvane_repo = n.repo;
  want.corvane_home = n.home;
  want.hardware = "gb10";
  want.cache_dir = n.cache;
  // `want` gets its other fields from the same defaults, so this comparison would still pass if a
  // default changed. The lines below pin actual values for that reason.
  EXPECT_EQ(std::get<BenchConfig>(*r), want);
  EXPECT_EQ(want.allowed_remote, "origin");
  EXPECT_EQ(want.queue_depth, 2u);
  EXPECT_EQ(want.min_free_fraction, 0.85);
  // This is 20 * 1024^3, or 20 GiB.
  EXPECT_EQ(want.min_free_disk_bytes, 21474836480ull);
  EXPECT_TRUE(want.sync_recipes);
  EXPECT_FALSE(want.serve_reuse);
}

TEST(BenchConfig, EveryKeyIsRead) {
  Node n;
  // Several values sit at the edge of their type: 18446744073709551615 is 2^64 - 1 and 4294967295
  // is 2^32 - 1. The fraction is written as the integer 1 and must still be read as a
  // floating-point number.
  auto r = n.load(n.required() + R"(env: {B: "2", A: "x y"}
allowed_remote: upstream
allow_unpublished_shas: true
queue_depth: 7
max_run_s: 11
build_timeout_s: 12
stall_timeout_s: 13
cancel_grace_s: 0
min_free_fraction: 1
min_free_disk_bytes: 18446744073709551615
keep_builds: 0
retain_jobs: 16
retain_days: 17
sync_recipes: false
serve_reuse: true
serve_release_after_s: 4294967295
collect_extra: [a.json, "b c"]
)");
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  const auto& c = std::get<BenchConfig>(*r);
  // The result is a sorted map, so the file's order of B before A is not kept.
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"A", "x y"}, {"B", "2"}}));
  EXPECT_EQ(c.allowed_remote, "upstream");
  EXPECT_TRUE(c.allow_unpublished_shas);
  EXPECT_EQ(std::tie(c.queue_depth, c.max_run_s, c.build_timeout_s, c.stall_timeout_s, c.cancel_grace_s),
            std::make_tuple(7u, 11u, 12u, 13u, 0u));
  EXPECT_EQ(c.min_free_fraction, 1.0);
  EXPECT_EQ(c.min_free_disk_bytes, 18446744073709551615ull);
  EXPECT_EQ(std::tie(c.keep_builds, c.retain_jobs, c.retain_days), std::make_tuple(0u, 16u, 17u));
  EXPECT_FALSE(c.sync_recipes);
  EXPECT_TRUE(c.serve_reuse);
  EXPECT_EQ(c.serve_release_after_s, 4294967295u);
  EXPECT_EQ(c.collect_extra, (std::vector<std::string>{"a.json", "b c"}));
}

TEST(BenchConfig, ReaderRefusalsDoNotParse) {
  Node n;
  // The error text lists the keys in a fixed order, so adding, renaming or moving a key in the
  // reader means changing this string too.
  std::string all_keys =
      "one of `corvane_repo`, `corvane_home`, `hardware`, `env`, `cache_dir`, `allowed_remote`, "
      "`allow_unpublished_shas`, `queue_depth`, `max_run_s`, `build_timeout_s`, `stall_timeout_s`, "
      "`cancel_grace_s`, `min_free_fraction`, `min_free_disk_bytes`, `keep_builds`, `retain_jobs`, "
      "`retain_days`, `sync_recipes`, `serve_reuse`, `serve_release_after_s`, `collect_extra`";
  struct Case {
    std::string text, cause;
  } cases[] = {
      {n.required() + "queue_dept: 3\n", "unknown field `queue_dept`, expected " + all_keys + " at line 5 column 1"},
      {"Hardware: gb10\n" + n.required(), "unknown field `Hardware`, expected " + all_keys + " at line 1 column 1"},
      {n.required() + "hardware: gb11\n", "duplicate field `hardware` at line 5 column 1"},
      {"hardware: gb10\ncache_dir: /c\n", "missing field `corvane_repo` at line 1 column 1"},
      {fmt::format("corvane_repo: {}\nhardware: gb10\n", n.repo), "missing field `corvane_home` at line 1 column 1"},
      {fmt::format("corvane_repo: {}\ncorvane_home: {}\ncache_dir: /c\n", n.repo, n.home), "missing field `hardware` at line 1 column 1"},
      {fmt::format("corvane_repo: {}\ncorvane_home: {}\nhardware: x\n", n.repo, n.home), "missing field `cache_dir` at line 1 column 1"},
      {"", "missing field `corvane_repo` at line 1 column 1"},
      {"# only a comment\n", "missing field `corvane_repo` at line 1 column 1"},
      {"---\n", "missing field `corvane_repo` at line 2 column 1"},
      {n.required() + "---\n" + n.required(), ""},
      {"- a list\n", "invalid type: sequence, expected struct BenchConfig at line 1 column 1"},
      {n.required() + "queue_depth: 4294967296\n", "queue_depth: invalid value: integer `4294967296`, expected u32 at line 5 column 14"},
      {n.required() + "queue_depth: -1\n", "queue_depth: invalid value: integer `-1`, expected u32 at line 5 column 14"},
      {n.required() + "max_run_s: \"10\"\n", "max_run_s: invalid type: string \"10\", expected u32 at line 5 column 12"},
      {n.required() + "sync_recipes: yes\n", "sync_recipes: invalid type: string \"yes\", expected a boolean at line 5 column 15"},
      {n.required() + "env: [A]\n", "env: invalid type: sequence, expected a map at line 5 column 6"},
      {n.required() + "env: {A: {B: c}}\n", "env.A: invalid type: map, expected a string at line 5 column 10"},
      {n.required() + "collect_extra: x\n", "collect_extra: invalid type: string \"x\", expected a sequence at line 5 column 16"},
      {n.required() + "min_free_fraction: half\n", "min_free_fraction: invalid type: string \"half\", expected f64 at line 5 column 20"},
      // A null is no way to ask for the default: the key is left out for that.
      {n.required() + "queue_depth: ~\n", "queue_depth: invalid type: unit value, expected u32 at line 5 column 14"},
      {n.required() + "min_free_disk_bytes: null\n", "min_free_disk_bytes: invalid type: unit value, expected u64 at line 5 column 22"},
      {n.required() + "min_free_fraction: ~\n", "min_free_fraction: invalid type: unit value, expected f64 at line 5 column 20"},
      {n.required() + "serve_reuse: ~\n", "serve_reuse: invalid type: unit value, expected a boolean at line 5 column 14"},
      {n.required() + "collect_extra: ~\n", "collect_extra: invalid type: unit value, expected a sequence at line 5 column 16"},
  };
  for (const auto& c : cases) {
    auto r = n.load(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // The chain has an outer message that names the file and, below it, the reader's own cause.
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().alternate();
    EXPECT_EQ(r.error().message(), n.file() + " does not parse");
    // The empty cause belongs to the text with two YAML documents: it must be refused, but the
    // wording is left open.
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().chain()[1], c.cause) << c.text;
    }
  }
}

// These texts parse; it is the later check of the values that refuses them, with "is unusable" in
// place of "does not parse".
TEST(BenchConfig, ValidationRulesInOrder) {
  Node n;
  TempDir other;
  std::filesystem::create_directories(other / "bare");
  // A directory with nothing but a HEAD file is enough to count as a bare repository in the place
  // cases below.
  testsupport::write_file(other / "bare/HEAD", "ref: refs/heads/main\n");
  testsupport::write_file(other / "plain-file", "");
  std::string home_and_cache = fmt::format("corvane_home: {}\ncache_dir: {}\n", n.home, n.cache);
  std::string dir = other.path().string();
  // Hardware allows a dash but no underscore; env names are the reverse and may start with a
  // digit. PATH_PREPEND is split at colons and each piece must be a directory, so "dir:" fails on
  // the empty piece after the colon, and the message then shows nothing between "names" and the
  // comma. The control-character message gives the variable's name but not its value. Both ends of
  // the fraction's range are valid, while NaN is refused.
  struct Case {
    std::string extra;
    std::string problem;  // empty: accepted
  } cases[] = {
      {"hardware: GB10-x2\n", ""},
      {"hardware: gb_10\n", "hardware \"gb_10\" is not a box class like gb10"},
      {"hardware: gb 10\n", "hardware \"gb 10\" is not a box class like gb10"},
      {"hardware: \"\"\n", "hardware \"\" is not a box class like gb10"},
      {"hardware: \"gb\\t10\"\n", "hardware \"gb\\t10\" is not a box class like gb10"},
      {"queue_depth: 0\n", "queue_depth must be at least 1"},
      {"min_free_fraction: 1.5\n", "min_free_fraction must be within 0..=1, got 1.5"},
      {"min_free_fraction: -0.25\n", "min_free_fraction must be within 0..=1, got -0.25"},
      {"min_free_fraction: .nan\n", "min_free_fraction must be within 0..=1, got NaN"},
      {"min_free_fraction: 0\n", ""},
      {"max_run_s: 0\n", "max_run_s, build_timeout_s and stall_timeout_s must be positive"},
      {"build_timeout_s: 0\n", "max_run_s, build_timeout_s and stall_timeout_s must be positive"},
      {"stall_timeout_s: 0\n", "max_run_s, build_timeout_s and stall_timeout_s must be positive"},
      {"cancel_grace_s: 0\nkeep_builds: 0\nretain_jobs: 0\n", ""},
      {"allowed_remote: up/stream\n", "allowed_remote \"up/stream\" is not a remote name"},
      {"allowed_remote: \"\"\n", "allowed_remote \"\" is not a remote name"},
      {"allowed_remote: my remote\n", ""},
      {"env: {1ST: x, MY_VAR: y}\n", ""},
      {"env: {MY-VAR: y}\n", "env key \"MY-VAR\" is not a valid variable name"},
      {"env: {\"\": y}\n", "env key \"\" is not a valid variable name"},
      {"env: {A: \"1\", TOKEN: \"se\\tcret\"}\n", "env TOKEN contains a control character"},
      {"env: {A: \"\\u0085\"}\n", "env A contains a control character"},
      {"env: {PATH_PREPEND: \"" + dir + "\"}\n", ""},
      {"env: {PATH_PREPEND: \"" + dir + ":\"}\n", "env.PATH_PREPEND names , which is not a directory"},
      {"env: {PATH_PREPEND: \"\"}\n", "env.PATH_PREPEND names , which is not a directory"},
      {"env: {PATH_PREPEND: \"" + dir + "::" + dir + "\"}\n", "env.PATH_PREPEND names , which is not a directory"},
      {"env: {PATH_PREPEND: \"" + dir + ":" + dir + "/plain-file\"}\n",
       "env.PATH_PREPEND names " + dir + "/plain-file, which is not a directory"},
      // The first failing rule wins.
      {"queue_depth: 0\nhardware: x_y\n", "hardware \"x_y\" is not a box class like gb10"},
  };
  for (const auto& c : cases) {
    std::string text = fmt::format("corvane_repo: {}\n", n.repo) + home_and_cache;
    // A second hardware line would be refused as a duplicate field before any rule ran, so the
    // default is added only when the case has none of its own.
    if (c.extra.find("hardware:") == std::string::npos) text += "hardware: gb10\n";
    auto r = n.load(text + c.extra);
    if (c.problem.empty()) {
      EXPECT_TRUE(r.ok()) << c.extra << (r.ok() ? "" : r.error().alternate());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.extra;
    EXPECT_EQ(r.error().alternate(), n.file() + " is unusable: " + c.problem) << c.extra;
  }

  // The checkout and the home: a bare repository passes, a plain directory or file does not.
  struct Place {
    // `dir` is refused as a checkout even though it contains one in `bare`: the check looks at the
    // named directory and not below it.
    std::string repo, home, problem;
  } places[] = {
      {dir + "/bare", n.home, ""},
      {dir, n.home, "corvane_repo " + dir + " is not a git checkout"},
      {n.repo, dir + "/plain-file", "corvane_home " + dir + "/plain-file is not a directory"},
      {n.repo, dir + "/missing", "corvane_home " + dir + "/missing is not a directory"},
  };
  for (const auto& p : places) {
    // The cache path does not exist, yet the bare repository case is accepted with it, so a
    // missing cache is no reason to refuse the file.
    auto r = n.load(fmt::format("corvane_repo: {}\ncorvane_home: {}\nhardware: x\ncache_dir: /nowhere/yet\n", p.repo, p.home));
    if (p.problem.empty()) {
      EXPECT_TRUE(r.ok()) << p.repo;
    } else {
      ASSERT_FALSE(r.ok()) << p.repo;
      EXPECT_EQ(r.error().alternate(), n.file() + " is unusable: " + p.problem);
    }
  }
}

TEST(BenchConfig, UnreadableFileIsAReadingError) {
  Node n;
  std::filesystem::create_directories(n.state / "bench.yaml");  // a directory in its place
  auto r = BenchConfig::load(n.files, n.state);
  // Something does exist at the path, so this must be an error and not the Disabled result of a
  // missing file.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading " + n.file());
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_NE(r.error().chain()[1].find("it is not a regular file"), std::string::npos) << r.error().alternate();

  // The directory has to go before a regular file can take its name.
  std::filesystem::remove(n.state / "bench.yaml");
  // The byte 0xff cannot occur in UTF-8, and the refusal is reported as a reading error, not as a
  // parse error.
  testsupport::write_file(n.state / "bench.yaml", "hardware: \xff\n");
  auto bad = BenchConfig::load(n.files, n.state);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "reading " + n.file());
}

TEST(BenchConfig, ChildEnvironmentOrder) {
  BenchConfig c;
  c.corvane_home = "/srv/home";
  c.cache_dir = "/srv/cache";
  io::env::Environment agent({{"HOME", "/root"}, {"LANG", "C.UTF-8"}, {"TERM", "xterm"}, {"PATH", "/usr/bin"}, {"SECRET", "no"}});
  using Env = std::vector<std::pair<std::string, std::string>>;
  // SECRET is not handed on, while the other four variables are. The config's own two follow them,
  // with the target directory made from cache_dir plus "/target".
  EXPECT_EQ(c.child_env(agent), (Env{{"HOME", "/root"},
                                      {"LANG", "C.UTF-8"},
                                      {"TERM", "xterm"},
                                      {"PATH", "/usr/bin"},
                                      {"CORVANE_HOME", "/srv/home"},
                                      {"CARGO_TARGET_DIR", "/srv/cache/target"}}));

  // The map is sorted by key, so these entries are visited as HOME, PATH, PATH_PREPEND, Z whatever
  // order they are written in here.
  c.env = {{"PATH_PREPEND", "/opt/cuda/bin:/opt/x"}, {"PATH", "/only"}, {"HOME", "/h"}, {"Z", "1"}};
  agent = io::env::Environment({{"USER", "bench"}, {"HOME", "\xff\xfe"}});  // PATH unset, HOME not UTF-8
  // With no PATH in the agent, the prefix is joined to "/usr/bin:/bin", and PATH_PREPEND itself is
  // not passed on as a variable. The HOME that is not UTF-8 is left out. The config's env entries
  // come last and replace nothing, so PATH appears twice; the result is a list in which order and
  // duplicates count.
  EXPECT_EQ(c.child_env(agent), (Env{{"USER", "bench"},
                                      {"PATH", "/opt/cuda/bin:/opt/x:/usr/bin:/bin"},
                                      {"CORVANE_HOME", "/srv/home"},
                                      {"CARGO_TARGET_DIR", "/srv/cache/target"},
                                      {"HOME", "/h"},
                                      {"PATH", "/only"},
                                      {"Z", "1"}}));
}

}  // namespace
