#include "agent/bench/ports_std.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.hpp"
#include "protocol/json/codec.hpp"
#include "support/git.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using bench::ports_std::CacheHit;
using bench::ports_std::CacheMiss;
using bench::ports_std::Provenance;
using bench::ports_std::StdPorts;
using msg::bench::Sha;
using msg::bench_event::ArtifactKind;

Sha sha_of(std::string_view s) { return *Sha::parse(s); }
const Sha kSha = sha_of("0123456789abcdef0123456789abcdef01234567");

bench::config::BenchConfig config_for(const stdfs::path& repo, const stdfs::path& cache) {
  bench::config::BenchConfig c;
  c.corvane_repo = repo;
  c.cache_dir = cache;
  return c;
}

TEST(Sha256File, DigestAndSizeOrOpeningError) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp / "abc", "abc");
  auto d = bench::ports_std::sha256_file(tmp / "abc");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->second, 3u);
  testsupport::write_file(tmp / "big", std::string(0x10000 * 2 + 5, 'x'));
  EXPECT_EQ(bench::ports_std::sha256_file(tmp / "big")->second, 0x10000u * 2 + 5);
  auto missing = bench::ports_std::sha256_file(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "opening " + (tmp / "none").string());
  EXPECT_EQ(bench::ports_std::now_ms(std::chrono::system_clock::time_point(std::chrono::seconds(-1))), 0u);
  EXPECT_EQ(bench::ports_std::now_ms(std::chrono::system_clock::time_point(std::chrono::microseconds(2999))), 2u);
}

TEST(CachedBinary, EachMissAndAHit) {
  testsupport::TempDir tmp;
  StdPorts ports(config_for(tmp / "repo", tmp / "cache"));
  auto miss = [&]() -> std::string {
    auto r = ports.cached_binary(kSha);
    EXPECT_TRUE(r);
    if (auto* m = std::get_if<CacheMiss>(&*r)) return bench::ports_std::reason(*m, kSha);
    return "hit";
  };
  EXPECT_EQ(miss(), "no build for this commit");
  auto dir = ports.build_dir(kSha);
  testsupport::write_file(dir / "cor", "#!/bin/sh\n");
  EXPECT_EQ(miss(), "a build directory with no provenance");
  testsupport::write_file(dir / "provenance.json", "{\"sha\": 1}");
  EXPECT_EQ(miss(), "a build directory with no provenance");

  auto digest = *bench::ports_std::sha256_file(dir / "cor");
  Provenance other{sha_of("fedcba9876543210fedcba9876543210fedcba98"), digest.first, 5, digest.second};
  testsupport::write_file(dir / "provenance.json", bench::ports_std::to_file_text(other));
  EXPECT_EQ(miss(), "provenance names fedcba9876, not 0123456789");

  Provenance mine{kSha, digest.first, 1700000000, digest.second};
  std::string text = bench::ports_std::to_file_text(mine);
  EXPECT_EQ(text, "{\n  \"sha\": \"0123456789abcdef0123456789abcdef01234567\",\n  \"binary_sha256\": \"" + digest.first +
                      "\",\n  \"built_at_s\": 1700000000,\n  \"bytes\": 10\n}");
  testsupport::write_file(dir / "provenance.json", text);
  auto hit = ports.cached_binary(kSha);
  ASSERT_TRUE(hit);
  ASSERT_TRUE(std::holds_alternative<CacheHit>(*hit));
  EXPECT_EQ(std::get<CacheHit>(*hit).binary, dir / "cor");
  EXPECT_EQ(std::get<CacheHit>(*hit).binary_sha256, digest.first);
  // The array form and unknown members read too.
  EXPECT_EQ(json::from_text<Provenance>("[\"" + kSha.str() + "\", \"" + digest.first + "\", 1700000000, 10]").value(), mine);
  EXPECT_TRUE(json::from_text<Provenance>(R"({"bytes": 10, "x": 1, "built_at_s": 1, "binary_sha256": "h", "sha": ")" +
                                          kSha.str() + "\"}"));

  testsupport::write_file(dir / "cor", "#!/bin/sh\n#");
  EXPECT_EQ(miss(), "binary hash does not match its provenance");
}

TEST(Records, ScanAndCollectWhatIsNewOrChanged) {
  testsupport::TempDir tmp;
  StdPorts ports(config_for(tmp / "repo", tmp / "cache"));
  auto wt = tmp / "wt";
  auto out = tmp / "artifacts";
  EXPECT_TRUE(ports.record_state(wt, "g").value().empty());
  auto none = ports.collect(wt, "g", {}, out);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(stdfs::is_directory(out));

  auto dir = wt / ".benchmarks" / "g";
  for (const char* name : {"old.json", "same.json", "a.json", "a.json.sig", "notes.txt", ".json", "x.js", "b.sig"})
    testsupport::write_file(dir / name, name);
  testsupport::write_file(tmp / "secret.json", "secret");
  stdfs::create_symlink(tmp / "secret.json", dir / "link.json");
  auto before = ports.record_state(wt, "g").value();
  std::vector<std::string> names;
  for (const auto& [n, t] : before) {
    names.push_back(n);
    EXPECT_GT(t, 0u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".json", "a.json", "a.json.sig", "old.json", "same.json"}));

  // The run rewrites old.json (a new time), leaves same.json, and adds new.json.
  before.erase("a.json");
  before.erase("a.json.sig");
  before.erase(".json");
  before["old.json"] -= 1;
  testsupport::write_file(dir / "new.json", "fresh");
  auto got = ports.collect(wt, "g", before, out);
  ASSERT_TRUE(got);
  std::vector<std::tuple<std::string, std::string, ArtifactKind, std::uint64_t>> seen;
  for (const auto& m : *got) seen.emplace_back(m.name, m.relative_path, m.kind, m.bytes);
  EXPECT_EQ(seen, (decltype(seen){{".json", ".benchmarks/g/.json", ArtifactKind::Record, 5},
                                  {"a.json", ".benchmarks/g/a.json", ArtifactKind::Record, 6},
                                  {"a.json.sig", ".benchmarks/g/a.json.sig", ArtifactKind::Signature, 10},
                                  {"new.json", ".benchmarks/g/new.json", ArtifactKind::Record, 5},
                                  {"old.json", ".benchmarks/g/old.json", ArtifactKind::Record, 8}}));
  EXPECT_EQ((*got)[3].sha256, bench::ports_std::sha256_file(out / "new.json")->first);
  EXPECT_EQ(testsupport::read_file(out / "new.json"), "fresh");
  EXPECT_FALSE(stdfs::exists(out / "link.json"));
}

// A bare origin, a clone of it as the engine checkout, a pushed and a local-only commit,
// and a second remote whose branch alone holds a third commit.
struct Repos {
  testsupport::TempDir tmp;
  stdfs::path origin = tmp / "origin.git", checkout = tmp / "engine", mirror = tmp / "mirror";
  std::string pushed, local, mirrored;

  static std::string head(const stdfs::path& repo) {
    io::process::StdProcessRunner runner;
    auto o = runner.run({"git", "-C", repo.string(), "rev-parse", "HEAD"});
    return std::string(base::text::trim(o->stdout));
  }
  void commit(const stdfs::path& repo, const std::string& file) {
    testsupport::write_file(repo / file, file);
    testsupport::git({"-C", repo.string(), "add", "."});
    testsupport::git({"-C", repo.string(), "commit", "-q", "-m", file});
  }
  Repos() {
    testsupport::git({"init", "-q", "--bare", origin.string()});
    testsupport::git({"clone", "-q", origin.string(), checkout.string()});
    commit(checkout, "one");
    testsupport::git({"-C", checkout.string(), "push", "-q", "origin", "HEAD:main"});
    pushed = head(checkout);
    commit(checkout, "two");
    local = head(checkout);
    testsupport::git({"clone", "-q", origin.string(), mirror.string()});
    commit(mirror, "three");
    mirrored = head(mirror);
    testsupport::git({"-C", checkout.string(), "remote", "add", "origin-mirror", mirror.string()});
    testsupport::git({"-C", checkout.string(), "fetch", "-q", "origin-mirror"});
  }
};

TEST(GitPorts, CommitsPublicationAndFetch) {
  Repos r;
  StdPorts ports(config_for(r.checkout, r.tmp / "cache"));
  EXPECT_TRUE(*ports.has_commit(sha_of(r.local)));
  EXPECT_FALSE(*ports.has_commit(sha_of(std::string(40, 'a'))));
  EXPECT_TRUE(*ports.published(sha_of(r.pushed)));
  EXPECT_FALSE(*ports.published(sha_of(r.local)));
  // origin-mirror/main holds it, but that is not "origin/".
  EXPECT_FALSE(*ports.published(sha_of(r.mirrored)));
  EXPECT_TRUE(ports.fetch());

  auto cfg = config_for(r.checkout, r.tmp / "cache");
  cfg.allowed_remote = "nowhere";
  auto failed = StdPorts(cfg).fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("git fetch --quiet -- nowhere: ", 0), 0u) << failed.error().message();
  auto gone = StdPorts(config_for(r.tmp / "absent", r.tmp / "cache")).published(sha_of(r.local));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("git branch -r --contains " + r.local + ": ", 0), 0u);
}

TEST(GitPorts, WorktreesAreReusedReplacedAndReAddedAfterTheirDirectoryWent) {
  Repos r;
  StdPorts ports(config_for(r.checkout, r.tmp / "cache"));
  auto wt = ports.worktree(sha_of(r.pushed));
  ASSERT_TRUE(wt) << wt.error().alternate();
  EXPECT_EQ(*wt, r.tmp / "cache" / "worktrees" / r.pushed);
  EXPECT_EQ(Repos::head(*wt), r.pushed);
  testsupport::write_file(*wt / "marker", "kept");
  ASSERT_TRUE(ports.worktree(sha_of(r.pushed)));
  EXPECT_TRUE(stdfs::exists(*wt / "marker"));  // reused untouched

  // Left at another commit: removed through git and added again at the right one.
  testsupport::git({"-C", wt->string(), "checkout", "-q", "--detach", r.local});
  ASSERT_TRUE(ports.worktree(sha_of(r.pushed)));
  EXPECT_EQ(Repos::head(*wt), r.pushed);
  EXPECT_FALSE(stdfs::exists(*wt / "marker"));

  // Its directory deleted behind git's back (as retention may): still registered in git,
  // yet a later job at that commit gets its worktree.
  stdfs::remove_all(*wt);
  auto again = ports.worktree(sha_of(r.pushed));
  ASSERT_TRUE(again) << again.error().alternate();
  EXPECT_EQ(Repos::head(*again), r.pushed);
}

TEST(GitPorts, RemovedWorktreesAreForgottenByGit) {
  Repos r;
  StdPorts ports(config_for(r.checkout, r.tmp / "cache"));
  auto wt = ports.worktree(sha_of(r.pushed));
  ASSERT_TRUE(wt);
  auto listed = [&] { return ports.git_text({"worktree", "list", "--porcelain"}).value(); };
  EXPECT_NE(listed().find(wt->string()), std::string::npos);
  ports.remove_worktree(*wt);
  EXPECT_FALSE(stdfs::exists(*wt));
  EXPECT_EQ(listed().find(wt->string()), std::string::npos);
  // A directory already gone is forgotten all the same.
  ASSERT_TRUE(ports.worktree(sha_of(r.local)));
  stdfs::remove_all(ports.worktree_dir(sha_of(r.local)));
  ports.remove_worktree(ports.worktree_dir(sha_of(r.local)));
  EXPECT_EQ(listed().find(ports.worktree_dir(sha_of(r.local)).string()), std::string::npos);
  auto again = ports.worktree(sha_of(r.local));
  ASSERT_TRUE(again) << again.error().alternate();
  EXPECT_EQ(Repos::head(*again), r.local);
}

TEST(GitPorts, RemoteUrlsNeverCarryTheirCredentials) {
  Repos r;
  auto cfg = config_for(r.checkout, r.tmp / "cache");
  EXPECT_EQ(StdPorts(cfg).remote_url(), r.origin.string());
  // Port 1 on loopback: nothing listens, the fetch fails at once, and its message names
  // the remote.
  testsupport::git({"-C", r.checkout.string(), "remote", "add", "locked",
                    "https://bench:s3cret-token@127.0.0.1:1/engine.git"});
  cfg.allowed_remote = "locked";
  StdPorts ports(cfg);
  EXPECT_EQ(ports.remote_url(), "https://127.0.0.1:1/engine.git");
  auto fetched = ports.fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().alternate().find("s3cret"), std::string::npos) << fetched.error().alternate();
  EXPECT_EQ(fetched.error().message().rfind("git fetch --quiet -- locked: ", 0), 0u);
  cfg.allowed_remote = "absent";
  EXPECT_EQ(StdPorts(cfg).remote_url(), std::nullopt);
}

}  // namespace

namespace {

// A fake build tool, found through PATH_PREPEND: it builds a "program" naming its working
// directory unless FAKE_CARGO asks it to fail, hang or also shrug off TERM.
struct FakeCargo {
  testsupport::TempDir tmp;
  bench::config::BenchConfig cfg = config_for(tmp / "repo", tmp / "cache");
  stdfs::path worktree = tmp / "wt";
  FakeCargo(const std::string& mode, std::uint32_t timeout_s = 3600, std::uint32_t grace_s = 30) {
    testsupport::write_file(tmp / "bin" / "cargo",
                            "#!/bin/sh\n"
                            "echo \"cargo $*\"\n"
                            "case \"$FAKE_CARGO\" in\n"
                            "  fail) echo broken >&2; exit 101;;\n"
                            "  hang) : > \"$CARGO_TARGET_DIR/started\"; sleep 30; exit 0;;\n"
                            "  stubborn) trap '' TERM; : > \"$CARGO_TARGET_DIR/started\"; sleep 30; exit 0;;\n"
                            "esac\n"
                            "mkdir -p \"$CARGO_TARGET_DIR/release\"\n"
                            "printf 'engine built in %s' \"$PWD\" > \"$CARGO_TARGET_DIR/release/cor\"\n",
                            true);
    stdfs::create_directories(worktree);
    cfg.env["PATH_PREPEND"] = (tmp / "bin").string();
    cfg.env["FAKE_CARGO"] = mode;
    cfg.build_timeout_s = timeout_s;
    cfg.cancel_grace_s = grace_s;
  }
  StdPorts ports() const {
    io::env::Environment agent;
    agent.set("PATH", "/usr/bin:/bin");
    return StdPorts(cfg, agent);
  }
};

TEST(Build, BuildsCopiesAndRecordsProvenanceThenHitsTheCache) {
  FakeCargo f("ok");
  std::atomic<bool> cancel{false};
  auto built = f.ports().build(kSha, f.worktree, cancel);
  ASSERT_TRUE(built) << built.error().alternate();
  auto dir = f.ports().build_dir(kSha);
  EXPECT_EQ(built->binary, dir / "cor");
  EXPECT_EQ(testsupport::read_file(dir / "cor"), "engine built in " + f.worktree.string());
  EXPECT_EQ(testsupport::read_file(dir / "build.log"), "cargo build --release --bin cor\n");
  auto prov = json::from_text<Provenance>(testsupport::read_file(dir / "provenance.json"));
  ASSERT_TRUE(prov);
  EXPECT_EQ(prov->sha, kSha);
  EXPECT_EQ(prov->binary_sha256, built->binary_sha256);
  EXPECT_EQ(prov->bytes, stdfs::file_size(dir / "cor"));
  EXPECT_GT(prov->built_at_s, 1700000000u);
  auto cached = f.ports().cached_binary(kSha);
  ASSERT_TRUE(cached);
  ASSERT_TRUE(std::holds_alternative<CacheHit>(*cached));
}

TEST(Build, EveryEndingThatIsNotABuild) {
  struct Case {
    const char* mode;
    std::uint32_t timeout_s, grace_s;
    bool cancel;
    std::string error;
  };
  for (const Case& c : {Case{"fail", 3600, 30, false, "cargo build failed (see {log})"},
                        Case{"hang", 1, 30, false, "build exceeded 1s"},
                        Case{"hang", 3600, 30, true, "build cancelled"},
                        Case{"stubborn", 3600, 1, true, "build cancelled"}}) {
    SCOPED_TRACE(c.mode);
    FakeCargo f(c.mode, c.timeout_s, c.grace_s);
    std::atomic<bool> cancel{false};
    // Cancelled once the tool is under way (its TERM handling in place).
    std::thread canceller([&] {
      for (int i = 0; c.cancel && i < 1000 && !cancel; ++i) {
        if (stdfs::exists(f.cfg.cache_dir / "target" / "started")) cancel = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto began = std::chrono::steady_clock::now();
    auto built = f.ports().build(kSha, f.worktree, cancel);
    canceller.join();
    // The tool sleeps 30 s: returning well before means it was stopped, TERM or not.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    ASSERT_FALSE(built);
    auto log = (f.ports().build_dir(kSha) / "build.log").string();
    std::string want = c.error;
    if (auto at = want.find("{log}"); at != std::string::npos) want.replace(at, 5, log);
    EXPECT_EQ(built.error().message(), want);
    EXPECT_FALSE(stdfs::exists(f.ports().build_dir(kSha) / "cor"));
  }
}

}  // namespace
