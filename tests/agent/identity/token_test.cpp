// The browser token: made once with an owner-only file, read back trimmed, refused when
// damaged or open to others, replaced by rotation with an owner-only file.

#include "agent/identity/token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/no_entropy.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Exercises the token functions on real files in temporary directories, checking the returned
// text, the bytes on disk and the permission bits together. Results pass through `outcome`, which
// turns a token or an error into one string, so a table of cases can compare both with a single
// expectation. Tests that touch the disk make their own TempDir, so no token file carries over
// from one to another. kToken is the known value planted before loading, rotating or comparing.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The size check is needed because find_first_not_of also gives npos for an empty string. This is
// stricter than loading, which accepts 64 letters 'z' in the table below.
bool is_token(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string outcome(const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().alternate(); }

TEST(Token, MadeOnceThenReturnedUnchanged) {
  TempDir t;
  // Neither `x` nor `conf` exists yet, so loading has to create the directories as well as the
  // file.
  stdfs::path dir = t / "x" / "conf";
  auto first = token::load_or_create(dir);
  ASSERT_TRUE(first.ok()) << first.error().alternate();
  EXPECT_TRUE(is_token(*first)) << *first;
  EXPECT_EQ(read_file(dir / "browser.token"), *first);
  EXPECT_EQ(mode_of(dir / "browser.token"), 0600u);
  EXPECT_EQ(outcome(token::load_or_create(dir)), *first);
  // Two failures with the same error would give equal strings, so this also fails if no token can
  // be made.
  EXPECT_NE(outcome(token::generate()), outcome(token::generate()));
}

TEST(Token, FilesAreReadTrimmedAndRefusedWhenMalformedOrOpen) {
  struct Case {
    std::string contents;
    mode_t mode;
    std::string expected;  // the token, or "error: …" with {} for the file's path
  };
  const std::string open =
      "error: {} is readable by other accounts (mode {m}). Another user on this machine may already have it; rotate "
      "it with `corvanectl agent token --rotate`.";
  // Fills in only {m}. The {} stays until the loop has made its TempDir and knows the file's path.
  auto open_with = [&](const char* m) {
    std::string s = open;
    s.replace(s.find("{m}"), 3, m);
    return s;
  };
  const std::string malformed =
      "error: {} does not contain a well-formed token; delete it and run `corvanectl agent token --rotate`";
  // The right length in the wrong alphabet: loading checks the 64 characters but not that they are
  // hex.
  const std::string nonhex(64, 'z');
  const Case cases[] = {
      {kToken, 0600, kToken},
      {kToken + "\n", 0600, kToken},
      {"  \t" + kToken + " \r\n", 0400, kToken},
      {"\u00a0" + kToken + "\u3000", 0600, kToken},  // Unicode white space
      {nonhex, 0600, nonhex},
      {kToken.substr(1), 0600, malformed},
      {kToken + "0", 0600, malformed},
      {"", 0600, malformed},
      {kToken, 0640, open_with("640")},
      {kToken, 0604, open_with("604")},
      {"short", 0644, open_with("644")},  // too open wins over malformed
      {std::string("\xff", 1) + kToken, 0600, "error: reading {}: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir t;
    stdfs::path file = t / "browser.token";
    write_file(file, c.contents);
    // Set after the write, since an ordinary user could not open a 0400 file for writing. chmod is
    // not filtered by the umask, so the mode is exact.
    chmod(file.c_str(), c.mode);
    std::string want = c.expected;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, file.string());
    EXPECT_EQ(outcome(token::load_or_create(t.path())), want) << c.contents;
    // Loading must not tidy the file: trimmed white space stays on disk, and a refused file keeps
    // its contents.
    EXPECT_EQ(read_file(file), c.contents);
  }
}

TEST(Token, ATokenFileThatCannotBeReadIsNotReplaced) {
  TempDir t;
  stdfs::create_directory(t / "browser.token");
  EXPECT_EQ(outcome(token::load_or_create(t.path())),
            "error: reading " + (t / "browser.token").string() + ": it is not a regular file");
  EXPECT_TRUE(stdfs::is_directory(t / "browser.token"));
}

// Rotation is what the "readable by other accounts" error advises, so it must not leave
// the new token as open as the old one was.
TEST(Token, RotationReplacesTheTokenWithAnOwnerOnlyFile) {
  // With 0400, writing into the old file would be denied to an ordinary user; the wider modes
  // would show up a rotation that kept the old mode.
  for (mode_t old_mode : {0600, 0400, 0640, 0644, 0666}) {
    TempDir t;
    stdfs::path file = t / "browser.token";
    write_file(file, kToken);
    chmod(file.c_str(), old_mode);
    auto fresh = token::rotate(t.path());
    ASSERT_TRUE(fresh.ok()) << fresh.error().alternate();
    EXPECT_TRUE(is_token(*fresh));
    EXPECT_NE(*fresh, kToken);
    EXPECT_EQ(read_file(file), *fresh);
    EXPECT_EQ(mode_of(file), 0600u) << std::oct << old_mode;
    EXPECT_EQ(outcome(token::load_or_create(t.path())), *fresh);
  }
  TempDir none;
  auto made = token::rotate(none / "new" / "dir");
  ASSERT_TRUE(made.ok()) << made.error().alternate();
  EXPECT_EQ(read_file(none / "new" / "dir" / "browser.token"), *made);
}

TEST(Token, ComparisonNeedsEveryByte) {
  EXPECT_TRUE(token::matches(kToken, kToken));
  EXPECT_FALSE(token::matches(kToken, kToken.substr(0, 63)));
  // Only the last character differs, 'f' against 'e', so a comparison that stops one short would
  // pass it.
  EXPECT_FALSE(token::matches(kToken, kToken.substr(0, 63) + "e"));
  EXPECT_FALSE(token::matches(kToken, ""));
}

TEST(Token, NoEntropyIsAnErrorAndNothingIsWritten) {
  if (testsupport::kAuditArch == 0) GTEST_SKIP() << "no seccomp filter for this architecture";
  TempDir t;
  // Run in a child because a seccomp filter cannot be removed once installed and would affect
  // later tests. The exit code tells which step failed: 2 the filter, 3 loading, 4 rotation.
  int code = testsupport::run_in_child([&] {
    if (!testsupport::deny_getrandom()) return 2;
    auto r = token::load_or_create(t.path());
    if (r || r.error().message() != "reading from the system CSPRNG") return 3;
    auto s = token::rotate(t.path());
    return !s && s.error().alternate().starts_with("reading from the system CSPRNG: ") ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(stdfs::exists(t / "browser.token"));
}

}  // namespace
