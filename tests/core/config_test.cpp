/*
 * Pins where the node's state directory is located, how it is created and checked, and the exact
 * text shown when that goes wrong. The location test sets three environment variables, captures
 * them into an Environment and passes that to config_dir. The directory tests build real
 * directories inside a TempDir and hand them to ensure_config_dir, which creates or probes, and
 * mostly also to config_dir_problem, which returns a text or nothing. Where a directory is
 * refused, both must give the same wording.
 */
#include "core/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::EnvVar;
using testsupport::TempDir;
using testsupport::write_file;

// Ends two different messages, the one for a directory owned by someone else and the one for a
// failed creation. Both put their own lead-in and a newline before it, so it starts at the
// indented command and has no newline at its end.
constexpr const char* kElsewhere =
    "    corvanectl agent run --config-dir ~/.corvanectl\n"
    "Do not use XDG_CONFIG_HOME for this: it moves agent.key too, so the node gets a new identity and loses every "
    "peer it had paired.";

// The iterator skips the dot and dot-dot entries but not other dotfiles, so an empty result means
// that nothing at all was left behind. The order of the names is unspecified.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A null pointer leaves the variable unset. The directory variable wins and is taken literally: "
// /state " keeps its spaces. A value of blanks alone counts as unset, so " \t" with /xdg gives
// /xdg/corvanectl, and a value that is not valid UTF-8 is passed over too. An empty
// XDG_CONFIG_HOME falls through to .config under HOME.
TEST(ConfigDir, LocationFromVariableOrConfigBase) {
  struct Case {
    const char* dir;
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/state", "/xdg", "/h", "/state"},
      {" /state ", nullptr, "/h", " /state "},
      {"relative/dir", nullptr, "/h", "relative/dir"},
      {" \t", "/xdg", "/h", "/xdg/corvanectl"},
      {nullptr, "", "/h", "/h/.config/corvanectl"},
      {"", nullptr, "/h", "/h/.config/corvanectl"},
      {"/bad\xff", nullptr, "/h", "/h/.config/corvanectl"},
  };
  for (const auto& c : cases) {
    // These objects must stay alive until capture() has read the variables, so they are declared
    // before it in the same scope.
    EnvVar dir("CORVANECTL_CONFIG_DIR", c.dir), xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    auto got = config::config_dir(io::env::Environment::capture());
    ASSERT_TRUE(got.ok()) << (c.dir ? c.dir : "(unset)");
    EXPECT_EQ(got->string(), c.want);
  }

  EnvVar dir("CORVANECTL_CONFIG_DIR", nullptr), xdg("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
  auto none = config::config_dir(io::env::Environment::capture());
  ASSERT_FALSE(none.ok());
  // The report prints the outermost error first and then each cause, so this also fixes the order
  // in which the context is stacked.
  EXPECT_EQ(base::report(none.error()),
            "error: CORVANECTL_CONFIG_DIR is not set either, so there is nowhere to keep this node's identity\n"
            "  caused by: HOME is not set, so there is nowhere to keep this node's state\n"
            "  caused by: environment variable not found\n");
}

TEST(ConfigDir, EnsureCreatesAMissingDirectoryWithoutProbing) {
  TempDir t;
  stdfs::path dir = t / "a" / "b" / "corvanectl";
  // A directory that does not exist yet is no problem, and asking must not create it. The next
  // check looks at the topmost parent, because creating even that one would be a side effect.
  EXPECT_EQ(config::config_dir_problem(dir), std::nullopt);
  EXPECT_FALSE(stdfs::exists(t / "a"));
  ASSERT_TRUE(config::ensure_config_dir(dir).ok());
  EXPECT_TRUE(stdfs::is_directory(dir));
  EXPECT_TRUE(names_in(dir).empty());
  // Existing: probed, and the probe does not stay.
  ASSERT_TRUE(config::ensure_config_dir(dir).ok());
  EXPECT_TRUE(names_in(dir).empty());
  EXPECT_EQ(config::config_dir_problem(dir), std::nullopt);
}

// The link must be judged by what it points to: a check of the link itself would see a symlink,
// not a directory. Probe leftovers are looked for in the real directory.
TEST(ConfigDir, ALinkToOwnDirectoryIsAccepted) {
  TempDir t;
  stdfs::create_directory(t / "real");
  stdfs::create_symlink(t / "real", t / "link");
  ASSERT_TRUE(config::ensure_config_dir(t / "link").ok());
  EXPECT_EQ(config::config_dir_problem(t / "link"), std::nullopt);
  EXPECT_TRUE(names_in(t / "real").empty());
}

TEST(ConfigDir, AFileWhereTheDirectoryShouldBe) {
  TempDir t;
  write_file(t / "corvanectl", "");
  std::string want = (t / "corvanectl").string() + " exists but is not a directory";
  auto r = config::ensure_config_dir(t / "corvanectl");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), want);
  EXPECT_EQ(config::config_dir_problem(t / "corvanectl"), want);

  // A file in place of a parent: creating fails, and the text names that parent.
  stdfs::path inner = t / "corvanectl" / "state";
  auto blocked = config::ensure_config_dir(inner);
  ASSERT_FALSE(blocked.ok());
  // message() holds only the outermost text. The underlying failure is kept as a single cause,
  // which is counted here but not compared.
  EXPECT_EQ(blocked.error().message(), config::creating_dir_failed_text(inner));
  EXPECT_EQ(blocked.error().causes().size(), 1u);
}

TEST(ConfigDir, OwnedButNotWritable) {
  TempDir t;
  stdfs::path dir = t / "conf";
  stdfs::create_directory(dir);
  // The second mode adds the sticky bit, so the printed mode needs all four octal digits: 0555
  // appears as "0555" and 01555 as "1555".
  for (mode_t mode : {0555, 01555}) {
    chmod(dir.c_str(), mode);
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
    std::string want = dir.string() + " is yours but not writable (mode " + shown +
                       ").\nRestore it with:\n    chmod u+rwx " + dir.string();
    auto r = config::ensure_config_dir(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), want);
    EXPECT_EQ(config::config_dir_problem(dir), want);
  }
  chmod(dir.c_str(), 0700);
}

// The uid of this process appears twice in the text, once in the complaint and once in the chown
// command. Since root can write here whoever the owner is, the refusal has to come from comparing
// owners, not from a failed write.
TEST(ConfigDir, OwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  TempDir t;
  stdfs::path dir = t / "conf";
  stdfs::create_directory(dir);
  ASSERT_EQ(chown(dir.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
  std::string me = std::to_string(getuid());
  std::string want = dir.string() + " is owned by uid " + std::to_string(testsupport::kOtherUid) +
                     " but this process is uid " + me +
                     ".\nThis usually means it was first created by a different user \u2014 `sudo corvanectl "
                     "\u2026`, or a service running as root.\nEither take it back:\n    sudo chown -R " +
                     me + " " + dir.string() + "\nor keep this node's state somewhere else:\n" + kElsewhere;
  auto r = config::ensure_config_dir(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().alternate(), want);
  EXPECT_EQ(config::config_dir_problem(dir), want);
  // A refused directory must not have been probed with a file that stays.
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(ConfigDir, AParentThisUserCannotWriteTo) {
  TempDir t;
  // Lets other users pass through the temporary directory, so that only the locked one stands in
  // the way.
  chmod(t.path().c_str(), 0755);
  stdfs::create_directory(t / "locked");
  chmod((t / "locked").c_str(), 0555);
  stdfs::path dir = t / "locked" / "corvanectl";
  // Numbered results stand in for assertions inside the callback: 1 means a problem was reported
  // too early, 2 that creation succeeded, 3 a wrong message and 4 a wrong number of causes.
  int code = testsupport::run_in_child(
      [&] {
        if (config::config_dir_problem(dir)) return 1;
        auto r = config::ensure_config_dir(dir);
        if (r.ok()) return 2;
        if (r.error().message() != config::creating_dir_failed_text(dir)) return 3;
        return r.error().causes().size() == 1 ? 0 : 4;
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(stdfs::exists(dir));
}

// The directory is shown as given, but its parent is worked out without a trailing slash:
// /srv/state/ has the parent /srv, where a plain parent_path() would answer /srv/state. The root
// is its own parent.
TEST(ConfigDir, CreatingFailedText) {
  struct Case {
    stdfs::path dir;
    const char* dir_shown;
    const char* parent_shown;
  } cases[] = {
      {"/home/u/.config/corvanectl", "/home/u/.config/corvanectl", "/home/u/.config"},
      {"/srv/state/", "/srv/state/", "/srv"},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::creating_dir_failed_text(c.dir),
              std::string("creating ") + c.dir_shown + ". Its parent " + c.parent_shown +
                  " is not writable by this user.\nEither make it writable, or keep this node's state somewhere "
                  "else:\n" +
                  kElsewhere);
  }
}

}  // namespace
