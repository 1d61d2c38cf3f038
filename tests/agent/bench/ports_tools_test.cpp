#include <gtest/gtest.h>

#include "agent/bench/ports.hpp"
#include "agent/bench/ports_std.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench::ports_std::StdPorts;
using Strings = std::vector<std::string>;

// A fake engine: it notes each call, syncs recipes into its home, and lists and shows
// what the test put in its environment.
constexpr const char* kFakeCor = R"(#!/bin/sh
echo "$*" >> "$FAKE_CALLS"
case "$1 $2" in
  "sync-recipes ")
    if [ -n "$FAKE_SYNC_FAIL" ]; then echo "  no network  " >&2; exit 2; fi
    mkdir -p "$CORVANE_HOME/corvane-recipes" && echo '{}' > "$CORVANE_HOME/corvane-recipes/index.json";;
  "benchmark list") printf '%s' "$FAKE_OUT";;
  "benchmark show") printf '%s' "$FAKE_OUT";;
  *) exit 9;;
esac
)";

struct Engine {
  testsupport::TempDir tmp;
  stdfs::path cor = tmp / "cor";
  bench::config::BenchConfig cfg;
  explicit Engine(const std::string& out = "") {
    testsupport::write_file(cor, kFakeCor, true);
    cfg.corvane_home = tmp / "home";
    cfg.cache_dir = tmp / "cache";
    cfg.env["FAKE_CALLS"] = (tmp / "calls").string();
    cfg.env["FAKE_OUT"] = out;
  }
  std::string calls() const { return stdfs::exists(tmp / "calls") ? testsupport::read_file(tmp / "calls") : ""; }
};

TEST(RunTool, OutputOnSuccessAndTheThreeErrors) {
  testsupport::TempDir tmp;
  // Exactly the environment given, and standard output untrimmed.
  auto env = bench::ports_std::run_tool({{"A", "1"}, {"PATH", "/usr/bin:/bin"}, {"A", "2"}}, "/usr/bin/env", {});
  ASSERT_TRUE(env) << env.error().alternate();
  EXPECT_EQ(*env, "A=2\nPATH=/usr/bin:/bin\n");

  auto absent = bench::ports_std::run_tool({}, tmp / "absent", {"a", "b c"});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "running " + (tmp / "absent").string() + " [\"a\", \"b c\"]");

  Engine e;
  e.cfg.env["FAKE_SYNC_FAIL"] = "1";
  auto failed = bench::ports_std::run_tool(e.cfg.child_env({}), e.cor, {"sync-recipes"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), e.cor.string() + " sync-recipes: no network");
}

TEST(EngineTools, RecipesAreSyncedOnlyWhenMissingAndWanted) {
  Engine e;
  e.cfg.sync_recipes = false;
  EXPECT_EQ(StdPorts(e.cfg).ensure_recipes(e.cor).value(), false);
  EXPECT_EQ(e.calls(), "");
  e.cfg.sync_recipes = true;
  StdPorts ports(e.cfg);
  EXPECT_EQ(ports.ensure_recipes(e.cor).value(), true);
  EXPECT_TRUE(stdfs::exists(e.cfg.corvane_home / "corvane-recipes" / "index.json"));
  EXPECT_EQ(ports.ensure_recipes(e.cor).value(), false);
  EXPECT_EQ(e.calls(), "sync-recipes\n");

  Engine broken;
  broken.cfg.env["FAKE_SYNC_FAIL"] = "1";
  auto r = StdPorts(broken.cfg).ensure_recipes(broken.cor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), broken.cor.string() + " sync-recipes: no network");
}

TEST(EngineTools, KnownGates) {
  struct Case {
    std::string list;
    std::variant<Strings, std::string> want;  // the ids, or the error message
  } cases[] = {
      {R"( [{"id": "a"}, {"id": 1}, "x", {"name": "b"}, {"id": "c", "more": true}] )", Strings{"a", "c"}},
      {R"({"id": "a"})", "benchmark list named no benchmarks"},
      {"[]", "benchmark list named no benchmarks"},
      {R"([{"name": "a"}])", "benchmark list named no benchmarks"},
      {"not json", "benchmark list is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    Engine e(c.list);
    auto got = StdPorts(e.cfg).known_gates(e.cor);
    if (const auto* ids = std::get_if<Strings>(&c.want)) {
      ASSERT_TRUE(got) << got.error().alternate();
      EXPECT_EQ(*got, *ids);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
    EXPECT_EQ(e.calls(), "benchmark list --format json\n");
  }
}

TEST(EngineTools, BadParams) {
  struct Case {
    std::string schema;
    Strings keys;
    std::variant<Strings, std::string> want;
  } cases[] = {
      {R"({"params": [{"key": "a"}, {"name": "b"}, {"key": 1, "name": "c"}]})", {"c", "b", "a", "z"}, Strings{"c", "z"}},
      {R"({"parameters": [{"name": "b"}, {"key": "a"}]})", {"a", "b", "x"}, Strings{"x"}},
      // "params" of another type holds no names, and "parameters" is then not read.
      {R"({"params": {}, "parameters": [{"name": "a"}]})", {"a"}, Strings{"a"}},
      {R"({"other": 1})", {"b", "a"}, Strings{"b", "a"}},
      {R"([{"key": "a"}])", {"a"}, Strings{"a"}},
      {"{", {"a"}, "benchmark schema is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    Engine e(c.schema);
    auto got = StdPorts(e.cfg).bad_params(e.cor, "g1", c.keys);
    if (const auto* missing = std::get_if<Strings>(&c.want)) {
      ASSERT_TRUE(got) << got.error().alternate();
      EXPECT_EQ(*got, *missing);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
    EXPECT_EQ(e.calls(), "benchmark show g1 --format json\n");
  }
  // No keys, nothing to ask; and a gate shaped like a path or an option never reaches the tool.
  Engine e("{}");
  EXPECT_EQ(StdPorts(e.cfg).bad_params(e.cor, "g1", {}).value(), Strings{});
  for (const char* gate : {"..", ".", "-x", "a/b", ""}) {
    auto got = StdPorts(e.cfg).bad_params(e.cor, gate, {"a"});
    ASSERT_FALSE(got) << gate;
    EXPECT_EQ(got.error().message().rfind("invalid gate id \"", 0), 0u) << got.error().message();
  }
  EXPECT_EQ(e.calls(), "");
}

TEST(PortChecks, GateIdsAndCheckpointsThatWouldChangeAPathOrAnArgument) {
  struct Case {
    std::string gate;
    std::string error;  // empty: accepted
  } gates[] = {
      {"gate-1.v2_x", ""},
      {"..x", ""},
      {"", "invalid gate id \"\": it is empty"},
      {".", "invalid gate id \".\": it would name a directory other than the gate's own"},
      {"..", "invalid gate id \"..\": it would name a directory other than the gate's own"},
      {"../etc", "invalid gate id \"../etc\": it must not hold '/' or NUL"},
      {std::string("a\0b", 3), "invalid gate id \"a\\0b\": it must not hold '/' or NUL"},
      {"--format", "invalid gate id \"--format\": it must not begin with '-'"},
  };
  for (const auto& c : gates) {
    auto r = bench::ports::check_gate(c.gate);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.gate;
  }
  EXPECT_TRUE(bench::ports::check_checkpoint("ckpt/step-100"));
  EXPECT_TRUE(bench::ports::check_checkpoint(""));
  auto bad = bench::ports::check_checkpoint("--serve-reuse");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid checkpoint \"--serve-reuse\": it must not begin with '-'");

  // The records of such a gate are neither read nor written.
  testsupport::TempDir tmp;
  StdPorts ports(bench::config::BenchConfig{});
  testsupport::write_file(tmp / "wt" / ".benchmarks" / "x.json", "{}");
  EXPECT_FALSE(ports.record_state(tmp / "wt" / ".benchmarks" / "g", ".."));
  EXPECT_FALSE(ports.collect(tmp / "wt" / ".benchmarks" / "g", "..", {}, tmp / "out"));
  EXPECT_FALSE(stdfs::exists(tmp / "out"));
}

TEST(RemoteUrls, CredentialsAreStripped) {
  using bench::ports_std::strip_userinfo;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:token@example.invalid/org/engine.git", "https://example.invalid/org/engine.git"},
      {"https://token@example.invalid:8443/x?a=b@c", "https://example.invalid:8443/x?a=b@c"},
      {"ssh://git@example.invalid/x", "ssh://example.invalid/x"},
      {"https://a@b@example.invalid", "https://example.invalid"},
      {"https://example.invalid/path@x", "https://example.invalid/path@x"},
      {"git@example.invalid:org/x.git", "git@example.invalid:org/x.git"},  // scp form: a user name, no secret
      {"/srv/engine.git", "/srv/engine.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_userinfo(c.in), c.out) << c.in;
  EXPECT_EQ(bench::ports_std::redact_urls(
                "fatal: unable to access 'https://u:s3cret@example.invalid/x/': 403\nsee git+ssh://k@h/y and http://h/z"),
            "fatal: unable to access 'https://example.invalid/x/': 403\nsee git+ssh://h/y and http://h/z");
}

}  // namespace
