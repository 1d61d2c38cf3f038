/*
 * Keeps file contents, known directories, injected failures and a log of writes in separate tables
 * under one mutex. The FileSystem operations that return a Status or Result look for an injected
 * failure first, then work on the tables. Storing a file also records its parent directories, so a
 * test need not create them beforehand.
 */
#pragma once
// An in-memory FileSystem for tests of code that reads and writes through the seam.
// Header-only: support sources are linked into every test executable, this one needs core.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/io/fs.hpp"

namespace testsupport {

class MemoryFileSystem : public io::fs::FileSystem {
 public:
  // Seeding and inspection.
  void put(const std::filesystem::path& path, std::string contents) {
    // Seeding skips injected failures and is not logged in writes_, so writes() shows only what
    // went through write_atomic.
    std::lock_guard lock(mu_);
    add_dirs(path.parent_path());
    files_[path] = std::move(contents);
  }
  void add_dir(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    add_dirs(path);
  }
  std::optional<std::string> get(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  bool has_dir(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    return dirs_.count(path) != 0;
  }
  // Every operation on `path` fails with `message` (caused by "injected failure").
  void fail_on(const std::filesystem::path& path, std::string message) {
    // Matches this exact path, not what lies beneath it; a second call for the same path replaces
    // the message.
    std::lock_guard lock(mu_);
    failures_[path] = std::move(message);
  }
  // Paths passed to write_atomic, in order.
  std::vector<std::filesystem::path> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  base::Result<std::string> read_to_string(const std::filesystem::path& path,
                                           std::size_t max_bytes = io::fs::kNoSizeLimit) override {
    std::lock_guard lock(mu_);
    if (auto e = failure(path)) return base::fail(*e);
    auto it = files_.find(path);
    if (it == files_.end()) {
      return base::fail(io::fs::os_error(ENOENT).context("could not read " + path.string()));
    }
    // A file of exactly max_bytes is still read: with a limit of 10, 10 bytes pass and 11 are
    // refused.
    if (it->second.size() > max_bytes) return base::fail(io::fs::too_large(path, max_bytes));
    return it->second;
  }
  base::Status write_atomic(const std::filesystem::path& path, std::string_view contents) override {
    std::lock_guard lock(mu_);
    if (auto e = failure(path)) return base::fail(*e);
    // Refuses the empty path and a bare root. A plain relative name such as "a" passes, although
    // its parent path is empty.
    if (path.empty() || path.relative_path().empty()) return base::fail(base::Error("path has no parent directory"));
    add_dirs(path.parent_path());
    files_[path] = std::string(contents);
    // Reached only on success, so refused writes leave no entry.
    writes_.push_back(path);
    return {};
  }
  bool exists(const std::filesystem::path& path) override {
    std::lock_guard lock(mu_);
    return files_.count(path) != 0 || dirs_.count(path) != 0;
  }
  base::Status create_dir_all(const std::filesystem::path& path) override {
    std::lock_guard lock(mu_);
    if (auto e = failure(path)) return base::fail(*e);
    // Only a file in the way is an error; creating a directory that already exists succeeds.
    if (files_.count(path)) return base::fail(io::fs::os_error(EEXIST).context("could not create " + path.string()));
    add_dirs(path);
    return {};
  }
  base::Result<std::vector<std::filesystem::path>> list_files(const std::filesystem::path& dir,
                                                             std::string_view extension) override {
    std::lock_guard lock(mu_);
    if (auto e = failure(dir)) return base::fail(*e);
    std::vector<std::filesystem::path> out;
    auto consider = [&](const std::filesystem::path& p) {
      // Only direct children count. Paths are compared as written, so a dir given with a trailing
      // slash matches nothing.
      if (p.parent_path() != dir) return;
      auto ext = io::fs::extension_of(p);
      if (ext && *ext == extension) out.push_back(p);
    };
    for (const auto& [p, _] : files_) consider(p);
    for (const auto& p : dirs_) consider(p);
    // Files are gathered before directories, so the sort is what puts the mixed list in path
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Status remove_file(const std::filesystem::path& path) override {
    std::lock_guard lock(mu_);
    if (auto e = failure(path)) return base::fail(*e);
    if (dirs_.count(path)) return base::fail(io::fs::os_error(EISDIR).context("could not remove " + path.string()));
    // Removing a file that is not there succeeds too.
    files_.erase(path);
    return {};
  }

 private:
  // Like add_dirs, takes no lock itself: callers already hold mu_, and locking it twice in one
  // thread is not allowed.
  std::optional<base::Error> failure(const std::filesystem::path& path) const {
    auto it = failures_.find(path);
    if (it == failures_.end()) return std::nullopt;
    return base::Error("injected failure").context(it->second);
  }
  // Climbs from p towards the root and stops at the first directory already known, whose parents
  // were recorded with it. "/a/b" adds "/a/b", "/a" and "/", then ends because the root has no
  // relative part.
  void add_dirs(std::filesystem::path p) {
    while (!p.empty() && dirs_.insert(p).second && p.has_relative_path()) p = p.parent_path();
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::string> files_;
  std::set<std::filesystem::path> dirs_;
  std::map<std::filesystem::path, std::string> failures_;
  std::vector<std::filesystem::path> writes_;
};

}  // namespace testsupport
