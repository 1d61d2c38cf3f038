/*
 * Exercises the real file system class in temporary directories: listing, atomic replacement,
 * reading, existence checks, creation and removal. The atomic write tests look at the content of
 * the target and also list its directory, because a leftover temporary file counts as a failure
 * too. Permission cases run in a child process whose exit code gives the result, with 0 for the
 * expected outcome. Error messages are compared as text, so rewording one breaks a test.
 */
#include "core/io/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Names that start with a dot are included, which is how a leftover such as `.state.json.tmp`
// would show.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StdFileSystem, ListFilesMatchesExtensionExactlyAndSorts) {
  TempDir t;
  // `.yaml` is a bare name without an extension and is left out, as are `c.yml` and `d.YAML`.
  // `x.tar.yaml` matches by its last extension.
  for (const char* name : {"b.yaml", "a.yaml", "c.yml", "d.YAML", ".yaml", "noext", "x.tar.yaml"}) write_file(t / name, "");
  // A directory with a matching name is listed as well, so a caller cannot assume that each result
  // is a file.
  stdfs::create_directory(t / "e.yaml");
  io::fs::StdFileSystem fs;
  auto got = fs.list_files(t.path(), "yaml");
  ASSERT_TRUE(got.ok());
  std::vector<stdfs::path> want = {t / "a.yaml", t / "b.yaml", t / "e.yaml", t / "x.tar.yaml"};
  EXPECT_EQ(*got, want);

  // A missing directory, or a file in its place, gives an empty list and not an error.
  for (const stdfs::path& dir : {t / "missing", t / "b.yaml"}) {
    auto none = fs.list_files(dir, "yaml");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty()) << dir;
  }
}

TEST(StdFileSystem, WriteAtomicCreatesParentsAndLeavesNoTemporaryFile) {
  TempDir t;
  io::fs::StdFileSystem fs;
  // Neither `a` nor `b` exists yet: the first write creates them and the second replaces an
  // existing file.
  stdfs::path target = t / "a" / "b" / "registries.yaml";
  ASSERT_TRUE(fs.write_atomic(target, "one").ok());
  ASSERT_TRUE(fs.write_atomic(target, "two").ok());
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"registries.yaml"});
  auto back = fs.read_to_string(target);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "two");
}

TEST(StdFileSystem, WriteAtomicOfABareNameUsesTheCurrentDirectory) {
  TempDir t;
  // The current directory belongs to the whole process, so it is put back before the first ASSERT,
  // which could otherwise return early and leave later tests in the temporary one.
  auto old = stdfs::current_path();
  stdfs::current_path(t.path());
  io::fs::StdFileSystem fs;
  // A bare name has an empty parent path. That must mean the current directory here, whereas the
  // empty path and `/` are refused in the next test.
  auto r = fs.write_atomic("bare.txt", "x");
  stdfs::current_path(old);
  ASSERT_TRUE(r.ok()) << r.error().alternate();
  EXPECT_EQ(read_file(t / "bare.txt"), "x");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"bare.txt"});
}

TEST(StdFileSystem, WriteAtomicFailuresLeaveTheOldFileAndNoTemporary) {
  TempDir t;
  io::fs::StdFileSystem fs;
  write_file(t / "file", "keep");
  stdfs::create_directory(t / "dir");

  // The cases fail at different stages: no parent to write in, a parent that is a regular file,
  // and a target that is a directory and cannot be replaced by a file.
  struct Case {
    stdfs::path path;
    std::string message;
  } cases[] = {
      {"/", "path has no parent directory"},
      {"", "path has no parent directory"},
      {t / "file" / "inner.yaml", "could not create " + (t / "file").string()},
      {t / "dir", "could not place " + (t / "dir").string()},
  };
  for (const auto& c : cases) {
    auto r = fs.write_atomic(c.path, "new");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(read_file(t / "file"), "keep");
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dir", "file"}));
}

TEST(StdFileSystem, WriteAtomicInADirectoryThisUserCannotWrite) {
  TempDir t;
  // Other users may pass through the temporary directory, so the child is stopped by `locked` and
  // not by a directory above it.
  chmod(t.path().c_str(), 0755);
  stdfs::create_directory(t / "locked");
  write_file(t / "locked" / "state.json", "old");
  // Without write permission on the directory no temporary file can be created in it, whatever the
  // mode of state.json.
  chmod((t / "locked").c_str(), 0555);
  int code = testsupport::run_in_child(
      [&] {
        io::fs::StdFileSystem fs;
        auto r = fs.write_atomic(t / "locked" / "state.json", "new");
        if (r.ok()) return 1;
        // rfind with position 0 tests for a prefix, which leaves the end of the temporary name
        // open. Exit code 1 means the write succeeded, 2 that the message was different.
        return r.error().message().rfind("could not write " + (t / "locked").string() + "/.state.json.tmp", 0) == 0 ? 0 : 2;
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(t / "locked" / "state.json"), "old");
  EXPECT_EQ(names_in(t / "locked"), std::vector<std::string>{"state.json"});
}

TEST(StdFileSystem, ConcurrentWritersOfOneFileNeverMixContents) {
  TempDir t;
  io::fs::StdFileSystem fs;
  stdfs::path target = t / "state.json";
  std::vector<std::string> contents;
  // Each text is 200000 copies of one letter, so a mixture or a cut-off write would equal none of
  // the four.
  for (char c : std::string("abcd")) contents.push_back(std::string(200000, c));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& text : contents) {
    // Each thread takes its own copy of the text; what it uses by reference lives until after the
    // joins. The four threads make 80 writes to one target.
    threads.emplace_back([&, text] {
      for (int i = 0; i < 20; ++i) {
        if (!fs.write_atomic(target, text).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final_text = read_file(target);
  // Which writer finishes last is not determined, so one complete text out of the four is all that
  // can be required.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_text), contents.end());
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state.json"});
}

TEST(StdFileSystem, ReadToStringTellsAbsenceFromOtherFailures) {
  TempDir t;
  chmod(t.path().c_str(), 0755);
  io::fs::StdFileSystem fs;
  // The last byte is not valid UTF-8, so the file exists but cannot be read as text, and that must
  // not be reported as absence.
  write_file(t / "bad.txt", "ok\xff");
  write_file(t / "private", "secret");
  chmod((t / "private").c_str(), 0000);
  stdfs::create_directory(t / "dir");

  auto missing = fs.read_to_string(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not read " + (t / "missing").string());
  EXPECT_TRUE(io::fs::is_not_found(missing.error()));

  auto bad = fs.read_to_string(t / "bad.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "could not read " + (t / "bad.txt").string());
  EXPECT_FALSE(io::fs::is_not_found(bad.error()));
  // A file this user may not read, and a link into a directory it may not enter: either
  // may well be there. 0: refused and not taken for absent.
  stdfs::create_directory(t / "shut");
  write_file(t / "shut" / "list.yaml", "x");
  stdfs::create_symlink(t / "shut" / "list.yaml", t / "behind");
  // The mode is changed last because the file inside has to be created first. Without search
  // permission on `shut`, following the link fails before it is known whether the file exists.
  chmod((t / "shut").c_str(), 0000);
  for (const char* name : {"private", "behind"}) {
    int code = testsupport::run_in_child(
        [&] {
          io::fs::StdFileSystem other;
          auto r = other.read_to_string(t / name);
          if (r.ok()) return 1;
          return io::fs::is_not_found(r.error()) ? 2 : 0;
        },
        true);
    EXPECT_EQ(code, 0) << name;
  }
  // Gives the owner access again, without which an ordinary user could not delete what is inside.
  chmod((t / "shut").c_str(), 0755);
}

TEST(StdFileSystem, ExistsCreateAndRemove) {
  TempDir t;
  io::fs::StdFileSystem fs;
  write_file(t / "file", "");
  // The link itself exists but its target does not, and exists answers for the target.
  stdfs::create_symlink(t / "nowhere", t / "dangling");
  EXPECT_TRUE(fs.exists(t / "file"));
  EXPECT_FALSE(fs.exists(t / "dangling"));
  EXPECT_FALSE(fs.exists(t / "missing"));

  ASSERT_TRUE(fs.create_dir_all(t / "x" / "y" / "z").ok());
  // Creating a directory that is already there succeeds.
  ASSERT_TRUE(fs.create_dir_all(t / "x" / "y").ok());
  EXPECT_TRUE(stdfs::is_directory(t / "x" / "y" / "z"));
  auto blocked = fs.create_dir_all(t / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "could not create " + (t / "file" / "sub").string());

  EXPECT_TRUE(fs.remove_file(t / "file").ok());
  EXPECT_FALSE(stdfs::exists(t / "file"));
  // Removing a file that is already gone succeeds as well, so callers need not check first. A
  // directory that still has contents is an error.
  EXPECT_TRUE(fs.remove_file(t / "file").ok());
  auto dir = fs.remove_file(t / "x");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "could not remove " + (t / "x").string());
  EXPECT_EQ(dir.error().causes().size(), 1u);
}

// Only regular files are read, whatever a link points at, and nothing that is not one is
// waited on; a file over the limit is refused without being read whole.
TEST(StdFileSystem, ReadToStringReadsOnlyRegularFilesWithinTheLimit) {
  TempDir t;
  write_file(t / "real.yaml", "registries: []\n");
  stdfs::create_symlink(t / "real.yaml", t / "link.yaml");
  stdfs::create_symlink("/dev/zero", t / "zero.yaml");
  stdfs::create_symlink("/dev/null", t / "null.yaml");
  ASSERT_EQ(mkfifo((t / "fifo.yaml").c_str(), 0600), 0);  // a plain open would wait for a writer
  stdfs::create_symlink(t / "fifo.yaml", t / "to-fifo.yaml");
  stdfs::create_directory(t / "dir.yaml");
  // One byte over the limit of 1000 used below. The later read with a limit of 1001 succeeds, so a
  // file of exactly the limit is allowed.
  write_file(t / "big.yaml", std::string(1001, 'x'));
  io::fs::StdFileSystem fs;

  struct Case {
    stdfs::path file;
    std::string error;  // empty: read
  };
  const std::string special = ": it is not a regular file";
  // `null.yaml` would read as empty at once, yet it is refused like the others, since the kind of
  // file decides and not whether reading it would end.
  const Case cases[] = {
      {t / "real.yaml", ""},
      {t / "link.yaml", ""},
      {t / "zero.yaml", special},
      {t / "null.yaml", special},
      {t / "fifo.yaml", special},
      {t / "to-fifo.yaml", special},
      {t / "dir.yaml", special},
      {t / "big.yaml", ": it is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    auto r = fs.read_to_string(c.file, 1000);
    if (c.error.empty()) {
      EXPECT_EQ(r.value_or("?"), "registries: []\n") << c.file;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().message(), "refusing to read " + c.file.string() + c.error);
    // A refused file is there, so it must not pass for a missing one.
    EXPECT_FALSE(io::fs::is_not_found(r.error()));
  }
  EXPECT_EQ(fs.read_to_string(t / "big.yaml", 1001).value_or("?"), std::string(1001, 'x'));
  // The file lies inside the root, so only the size limit can refuse it; confined reads apply the
  // same limit with the same message.
  EXPECT_EQ(fs.read_confined(t.path(), t / "big.yaml", 1000).error().message(),
            "refusing to read " + (t / "big.yaml").string() + ": it is larger than 1000 bytes");
}

}  // namespace
