/*
 * Exercises the writing and checking of files that hold secrets, on a real file system in
 * temporary directories. A write goes through a temporary file beside the target, so the tests
 * look at the content, the mode and the directory listing, where a leftover would show. Other
 * tests cover links, failures at each step, writers racing across threads and processes, and the
 * modes that verification turns down. Umask and directory permissions are changed along the way
 * and must be restored before later steps.
 */
#include "core/secretfile.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/io/fs.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Uses lstat so that a symbolic link is not followed, and keeps the set-ID and sticky bits, which
// a mask of 0777 would hide.
unsigned mode_of(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, hence the sort. Dotfiles are included, so a forgotten
// temporary file makes the comparison fail.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The umask belongs to the whole process, so it is put back on scope exit, even when an ASSERT
// returns early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(umask(m)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

TEST(SecretFile, NewFileIsOwnerOnlyWhateverTheMask) {
  // Mask 0277 is the telling case: creating with 0600 under it gives only 0400, so the writer has
  // to set the mode explicitly and not rely on the mode given at creation.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    TempDir t;
    // Declared after the directory, so the directory is created under the normal mask and the mask
    // is restored before it is removed.
    UmaskGuard guard(mask);
    ASSERT_TRUE(secretfile::write(t / "browser.token", "tok").ok());
    EXPECT_EQ(read_file(t / "browser.token"), "tok");
    EXPECT_EQ(mode_of(t / "browser.token"), 0600u) << std::oct << mask;
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"browser.token"});
  }
}

TEST(SecretFile, ReplacingNeverKeepsWiderModesOrSetIdBits) {
  // The last three add the set-user-ID, set-group-ID and sticky bits. 0400 shows that the result
  // is a fixed 0600, not the old mode with bits taken away.
  for (mode_t old_mode : {0600, 0400, 0640, 0644, 0666, 04755, 02700, 01600}) {
    TempDir t;
    write_file(t / "peers.json", "old");
    chmod((t / "peers.json").c_str(), old_mode);
    ASSERT_TRUE(secretfile::write(t / "peers.json", "new").ok());
    EXPECT_EQ(read_file(t / "peers.json"), "new");
    EXPECT_EQ(mode_of(t / "peers.json"), 0600u) << std::oct << old_mode;
    EXPECT_TRUE(secretfile::verify(t / "peers.json").ok());
  }
}

TEST(SecretFile, SymbolicLinksAreFollowedToTheirTarget) {
  TempDir t;
  write_file(t / "real" / "agent.key", "old");
  stdfs::create_directory(t / "conf");
  stdfs::create_symlink(t / "real" / "agent.key", t / "conf" / "agent.key");
  ASSERT_TRUE(secretfile::write(t / "conf" / "agent.key", "new").ok());
  EXPECT_TRUE(stdfs::is_symlink(t / "conf" / "agent.key"));
  EXPECT_EQ(read_file(t / "real" / "agent.key"), "new");
  EXPECT_EQ(names_in(t / "real"), std::vector<std::string>{"agent.key"});
  EXPECT_EQ(names_in(t / "conf"), std::vector<std::string>{"agent.key"});

  // A link whose target does not exist is itself replaced by a regular file; nothing is created at
  // the place it pointed to.
  stdfs::create_symlink(t / "nowhere", t / "conf" / "dangling");
  ASSERT_TRUE(secretfile::write(t / "conf" / "dangling", "fresh").ok());
  EXPECT_FALSE(stdfs::is_symlink(t / "conf" / "dangling"));
  EXPECT_EQ(read_file(t / "conf" / "dangling"), "fresh");
  EXPECT_EQ(mode_of(t / "conf" / "dangling"), 0600u);
  EXPECT_FALSE(stdfs::exists(t / "nowhere"));
}

// The temporary sits in the target's own directory, and so on the same file system, as a rename
// requires. A path without a usable file name, such as `/c/..`, gets `secret` in its place.
TEST(SecretFile, TemporaryNameCarriesProcessAndSequence) {
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(secretfile::temp_path("/c/browser.token", 7), stdfs::path("/c/.browser.token.tmp" + pid + ".7"));
  EXPECT_EQ(secretfile::temp_path("browser.token", 0), stdfs::path("./.browser.token.tmp" + pid + ".0"));
  EXPECT_EQ(secretfile::temp_path("/c/..", 1), stdfs::path("/c/.secret.tmp" + pid + ".1"));
}

TEST(SecretFile, FailuresNameTheStepAndLeaveNothingBehind) {
  TempDir t;
  stdfs::create_directory(t / "dir");
  // The content can be written to the temporary, but a file cannot replace a directory, so the
  // failure comes at the last step and the temporary must be removed.
  auto onto_dir = secretfile::write(t / "dir", "x");
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error().message(), "replacing " + (t / "dir").string());
  EXPECT_EQ(onto_dir.error().causes().size(), 1u);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"dir"});

  auto no_dir = secretfile::write(t / "missing" / "agent.key", "x");
  ASSERT_FALSE(no_dir.ok());
  // Only the start is compared, because the process id and a sequence number follow.
  EXPECT_EQ(no_dir.error().message().rfind("creating " + (t / "missing").string() + "/.agent.key.tmp", 0), 0u)
      << no_dir.error().message();
}

// Mode 0000 on the parent makes the lookup fail with a permission error rather than not-found.
// Treating that as a new file would skip what is known about an existing one.
TEST(SecretFile, AFileThatCannotBeLookedAtIsNotTakenForAbsent) {
  TempDir t;
  chmod(t.path().c_str(), 0755);
  stdfs::create_directory(t / "shut");
  write_file(t / "shut" / "agent.key", "old");
  chmod((t / "shut").c_str(), 0000);
  // Expectations recorded in a child process do not reach the parent, so the outcome is coded as a
  // number: 1 if the write succeeded, 2 if the message was wrong.
  int code = testsupport::run_in_child(
      [&] {
        auto r = secretfile::write(t / "shut" / "agent.key", "new");
        if (r.ok()) return 1;
        return r.error().message() == "inspecting " + (t / "shut" / "agent.key").string() ? 0 : 2;
      },
      true);
  // Without search permission on the directory, the check of the old content below could not open
  // the file.
  chmod((t / "shut").c_str(), 0700);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(t / "shut" / "agent.key"), "old");
}

// The threads share a process id and differ by sequence number, while the forked writer differs by
// process id, so both parts of the temporary name are put to use.
TEST(SecretFile, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir t;
  stdfs::path target = t / "peers.json";
  std::vector<std::string> contents;
  for (char c : std::string("pqrs")) contents.push_back(std::string(100000, c));
  // Another process writes the same file at the same time; forked before any thread starts.
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 10; ++i) {
      if (!secretfile::write(target, contents[0]).ok()) _exit(1);
    }
    // Leaves without running destructors; otherwise the child's copy of the TempDir could delete
    // the directory the parent is still writing to.
    _exit(0);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& text : contents) {
    threads.emplace_back([&, text] {
      for (int i = 0; i < 10; ++i) {
        if (!secretfile::write(target, text).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  int status = 0;
  waitpid(pid, &status, 0);
  int child = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_EQ(child, 0);
  EXPECT_EQ(failures.load(), 0);
  // Which writer comes last is open, but the file must equal one of the four texts in full; a mix
  // of two writers' letters or a short file matches none.
  std::string final_text = read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"peers.json"});
  EXPECT_EQ(mode_of(target), 0600u);
}

// Any group or other bit is enough for refusal, even execute alone as in 0601, while the owner's
// bits do not matter, so 0700 passes. The message shows just the permission bits: 04644 appears as
// 644.
TEST(SecretFile, VerifyRefusesFilesOthersCanTouch) {
  TempDir t;
  struct Case {
    mode_t mode;
    const char* shown;  // nullptr: accepted
  } cases[] = {{0600, nullptr}, {0400, nullptr}, {0700, nullptr}, {0640, "640"},
               {0602, "602"},   {0604, "604"},   {0601, "601"},   {04644, "644"}};
  for (const auto& c : cases) {
    stdfs::path p = t / "browser.token";
    write_file(p, "tok");
    chmod(p.c_str(), c.mode);
    auto r = secretfile::verify(p);
    if (!c.shown) {
      EXPECT_TRUE(r.ok()) << std::oct << c.mode;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(),
              p.string() + " is readable by other accounts (mode " + c.shown +
                  "). Another user on this machine may already have it; rotate it with `corvanectl agent token "
                  "--rotate`.");
  }
  auto missing = secretfile::verify(t / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "inspecting " + (t / "none").string());
  // The not-found cause stays recognisable beneath the added context, so a caller can tell an
  // absent file from one with a bad mode.
  EXPECT_TRUE(io::fs::is_not_found(missing.error()));
}

}  // namespace
