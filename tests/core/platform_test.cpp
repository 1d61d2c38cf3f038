/*
 * Checks how the platform layer reports its surroundings: base directories, home, host name, free
 * space, user ids, programs on `PATH` and redirected output. Tests that depend on variables set
 * them with `EnvVar` and then call `env_now`, which captures the environment at that moment, so
 * the variable has to be set first. Steps that would change the whole test process, such as a
 * private host name or redirected output streams, go through `run_in_child` and report back as an
 * exit code.
 */
#include "core/platform.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::EnvVar;
using testsupport::TempDir;
using testsupport::write_file;

// The environment as the test has just set it.
io::env::Environment env_now() { return io::env::Environment::capture(); }

constexpr const char* kHomeError = "HOME is not set, so there is nowhere to keep this node's state";

// A variable that is unset, empty, only whitespace or not valid UTF-8 falls back to `HOME` plus
// `.config` or `.cache`. Other values are taken untrimmed, so ` /x ` keeps its spaces. An empty
// `HOME` still counts as set and gives the relative path `.config`; the error appears only when
// neither variable gives an answer.
TEST(Platform, BasesFollowTheirVariableOrHome) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* config;  // nullptr: the home error
    const char* cache;
  } cases[] = {
      {nullptr, "/h", "/h/.config", "/h/.cache"},
      {"", "/h", "/h/.config", "/h/.cache"},
      {" \t ", "/h", "/h/.config", "/h/.cache"},
      {" /x ", "/h", " /x ", " /x "},
      {"/x", nullptr, "/x", "/x"},
      {nullptr, "", ".config", ".cache"},
      {"  ", nullptr, nullptr, nullptr},
      {"/bad\xff", "/h", "/h/.config", "/h/.cache"},
  };
  for (const auto& c : cases) {
    EnvVar config("XDG_CONFIG_HOME", c.xdg), cache("XDG_CACHE_HOME", c.xdg), home("HOME", c.home);
    auto got_config = platform::config_base(env_now());
    auto got_cache = platform::cache_base(env_now());
    if (!c.config) {
      ASSERT_FALSE(got_config.ok());
      ASSERT_FALSE(got_cache.ok());
      EXPECT_EQ(got_config.error().alternate(), std::string(kHomeError) + ": environment variable not found");
      continue;
    }
    ASSERT_TRUE(got_config.ok()) << (c.xdg ? c.xdg : "(unset)");
    ASSERT_TRUE(got_cache.ok());
    EXPECT_EQ(got_config->string(), c.config);
    EXPECT_EQ(got_cache->string(), c.cache);
  }
}

TEST(Platform, HomeIsTakenAsItIsOrRefused) {
  {
    EnvVar home("HOME", " /home/u ");
    EXPECT_EQ(platform::home_dir(env_now())->string(), " /home/u ");
    EXPECT_EQ(*platform::home_string(env_now()), " /home/u ");
  }
  // The cast is needed because a braced list must have one element type, and a bare `nullptr`
  // beside a string literal has none in common.
  for (const char* value : {static_cast<const char*>(nullptr), "/home/\xfe"}) {
    EnvVar home("HOME", value);
    auto dir = platform::home_dir(env_now());
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), kHomeError);
    EXPECT_EQ(dir.error().causes().size(), 1u);
    EXPECT_FALSE(platform::home_string(env_now()).ok());
  }
}

TEST(Platform, HostnameFallsBackWhenTheSystemNameIsBlank) {
  char buf[256] = {};
  // One byte is held back, so the zeroed buffer still ends in a terminator if the name is cut.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  if (buf[0] != '\0') {
    EXPECT_EQ(platform::hostname_or(env_now(), "fallback"), buf);
  }

  // A private host name needs a namespace of its own; where that is not allowed, skip.
  auto in_namespace = [](const char* host, const char* env) {
    return testsupport::run_in_child([=] {
      if (unshare(CLONE_NEWUTS) != 0) return 77;
      if (sethostname(host, std::strlen(host)) != 0) return 77;
      if (env) setenv("HOSTNAME", env, 1);
      else unsetenv("HOSTNAME");
      std::string got = platform::hostname_or(env_now(), "corvane-node");
      std::printf("%s\n", got.c_str());
      // A blank system name gives way to a non-empty `HOSTNAME`, spaces included, and otherwise to
      // the fallback. A usable system name wins over the variable and comes back trimmed: ` box\t`
      // gives `box`.
      if (std::strcmp(host, "  ") == 0) return got == (env && *env ? env : "corvane-node") ? 0 : 1;
      return got == "box" ? 0 : 1;
    });
  };
  int blank = in_namespace("  ", nullptr);
  // 77 is the child's code for a refused `unshare` or `sethostname`; the first call decides for
  // all four.
  if (blank == 77) GTEST_SKIP() << "no permission for a private host name";
  EXPECT_EQ(blank, 0);
  EXPECT_EQ(in_namespace("  ", " env-name "), 0);
  EXPECT_EQ(in_namespace("  ", ""), 0);
  EXPECT_EQ(in_namespace(" box\t", "env"), 0);
}

TEST(Platform, FreeBytesMeasuresTheNearestExistingAncestor) {
  struct statvfs root;
  ASSERT_EQ(statvfs("/", &root), 0);
  auto at_root = platform::free_bytes("/");
  ASSERT_TRUE(at_root.has_value());
  auto below = platform::free_bytes("/corvanectl-no-such-dir/deeper/still");
  ASSERT_TRUE(below.has_value());
  // Free space moves while the suite runs; the same volume is all that can be asked.
  std::uint64_t size = std::uint64_t(root.f_blocks) * root.f_frsize;
  EXPECT_LE(*at_root, size);
  EXPECT_LE(*below, size);
  EXPECT_FALSE(platform::free_bytes("corvanectl-no-such-dir/x").has_value());
  TempDir t;
  EXPECT_TRUE(platform::free_bytes(t / "not" / "yet").has_value());
}

TEST(Platform, PosixUserIsTheRealIds) {
  auto user = platform::posix_user();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->uid, getuid());
  EXPECT_EQ(user->gid, getgid());
}

TEST(Platform, WhichSearchesPathEntriesInOrder) {
  TempDir t;
  write_file(t / "real" / "tool", "#!/bin/sh\n", true);
  stdfs::create_directories(t / "a" / "tool");                        // a directory of that name
  write_file(t / "b" / "tool", "not executable\n");                   // no execute bit
  stdfs::create_directories(t / "c");
  stdfs::create_symlink(t / "real" / "tool", t / "c" / "tool");       // link to an executable
  write_file(t / "d" / "tool", "#!/bin/sh\n", true);

  // The search passes over the directory in `a`, the empty entry and the plain file in `b`, and
  // stops at `c` before it gets to `d`. The link's own path is returned, not its target.
  std::string path = (t / "a").string() + "::" + (t / "b").string() + ":" + (t / "c").string() + ":" +
                     (t / "d").string();
  {
    EnvVar env("PATH", path.c_str());
    auto found = platform::which(env_now(), "tool");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, t / "c" / "tool");
    EXPECT_FALSE(platform::which(env_now(), "missing-tool").has_value());
  }
  {
    // An empty entry is not the current directory.
    auto old = stdfs::current_path();
    // `d` holds an executable `tool`, so a search that read the empty entries as the working
    // directory would find it.
    stdfs::current_path(t / "d");
    EnvVar env("PATH", "::");
    bool found = platform::which(env_now(), "tool").has_value();
    stdfs::current_path(old);
    EXPECT_FALSE(found);
  }
  {
    EnvVar env("PATH", nullptr);
    EXPECT_FALSE(platform::which(env_now(), "sh").has_value());
  }
  EXPECT_TRUE(platform::is_executable(t / "c" / "tool"));
  EXPECT_FALSE(platform::is_executable(t / "a" / "tool"));
  EXPECT_FALSE(platform::is_executable(t / "b" / "tool"));
  EXPECT_FALSE(platform::is_executable(t / "missing"));
}

TEST(Platform, RedirectStdioAppendsToTheLogFile) {
  TempDir t;
  write_file(t / "old.log", "before\n");
  chmod((t / "old.log").c_str(), 0644);
  for (const stdfs::path& log : {t / "old.log", t / "logs" / "new.log"}) {
    int code = testsupport::run_in_child([&] {
      // Under this mask an ordinary creation with 0666 would give 0644, so the 0600 checked below
      // shows a stricter mode chosen by `redirect_stdio`. The log that already exists keeps its
      // 0644.
      umask(022);
      if (!platform::redirect_stdio(log).ok()) return 1;
      std::printf("out\n");
      // Output to a file is buffered while `stderr` is not; without the flush, `err` could land
      // before `out`.
      std::fflush(stdout);
      std::fprintf(stderr, "err\n");
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(testsupport::read_file(t / "old.log"), "before\nout\nerr\n");
  EXPECT_EQ(testsupport::read_file(t / "logs" / "new.log"), "out\nerr\n");
  struct stat st;
  ASSERT_EQ(stat((t / "old.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((t / "logs" / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A regular file stands where the parent directory should be, so the error names that directory
  // and not the log.
  write_file(t / "file", "");
  auto blocked = platform::redirect_stdio(t / "file" / "x.log");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "creating " + (t / "file").string());
}

}  // namespace
