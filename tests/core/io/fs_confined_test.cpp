/*
 * Checks reads that must stay below a root directory. The real file system judges a link by where
 * it leads, whereas the in-memory one compares paths as they are written. The first test covers
 * the comparison by path components on its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/io/fs.hpp"
#include "support/fake_fs.hpp"
#include "support/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

TEST(StartsWithComponents, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  // `/c/registry` begins with the text of `/c/reg` but differs in its second component, so it is
  // outside. Doubled slashes, `.` and a trailing slash make no difference.
  const Case cases[] = {
      {"/c/reg/x", "/c/reg", true},    {"/c/reg", "/c/reg", true},      {"/c/reg//x/", "/c/reg/", true},
      {"/c/reg/./x", "/c/reg", true},  {"/c/registry", "/c/reg", false}, {"/c", "/c/reg", false},
      {"c/reg/x", "/c/reg", false},    {"/c/reg/../x", "/c/reg", true},  // lexical: `..` is the caller's to refuse
  };
  for (const auto& c : cases) EXPECT_EQ(io::fs::starts_with_components(c.path, c.root), c.want) << c.path;
}

TEST(StdFileSystem, ReadConfinedReadsOnlyRegularFilesInsideTheRoot) {
  TempDir t;
  stdfs::path root = t / "checkout";
  write_file(root / "a.yaml", "inside");
  write_file(t / "secret", "token");
  // Links as such are allowed: this one leads to a file inside the root and is read, while the
  // next two lead out of it and are refused.
  stdfs::create_symlink(root / "a.yaml", root / "alias.yaml");
  stdfs::create_symlink(t / "secret", root / "escape.yaml");
  stdfs::create_symlink("/dev/zero", root / "zero.yaml");
  stdfs::create_directory(root / "dir.yaml");
  ASSERT_EQ(mkfifo((root / "fifo.yaml").c_str(), 0600), 0);
  io::fs::StdFileSystem fs;

  EXPECT_EQ(fs.read_confined(root, root / "a.yaml").value_or("?"), "inside");
  EXPECT_EQ(fs.read_confined(root, root / "alias.yaml").value_or("?"), "inside");

  struct Case {
    stdfs::path file;
    std::string want;
  };
  // `zero.yaml` leads to something that is both outside and not a regular file, and it is reported
  // as outside, so the location takes precedence.
  const Case refused[] = {
      {root / "escape.yaml", "lies outside"},
      {root / "zero.yaml", "lies outside"},
      {root / ".." / "secret", "lies outside"},
      {root / "fifo.yaml", "is not a regular file"},  // would block a plain open for ever
      {root / "dir.yaml", "is not a regular file"},
  };
  for (const auto& c : refused) {
    auto r = fs.read_confined(root, c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    // The message names the root only when the file lies outside it.
    EXPECT_EQ(r.error().message(), "refusing to read " + c.file.string() + ": it " + c.want +
                                       (c.want == "lies outside" ? " " + root.string() : ""));
  }
  // Absence must stay distinguishable from a refusal.
  auto missing = fs.read_confined(root, root / "none.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(io::fs::is_not_found(missing.error()));
}

TEST(FileSystem, DefaultReadConfinedComparesPathsAsWritten) {
  testsupport::MemoryFileSystem fs;
  fs.put("/c/reg/a.yaml", "inside");
  fs.put("/c/secret", "token");
  EXPECT_EQ(fs.read_confined("/c/reg", "/c/reg/a.yaml").value_or("?"), "inside");
  // By component comparison alone this path is below the root, so a prefix test would let it
  // through; the read must fail all the same.
  EXPECT_FALSE(fs.read_confined("/c/reg", "/c/reg/../secret").ok());
  EXPECT_FALSE(fs.read_confined("/c/reg", "/c/secret").ok());
}

}  // namespace
