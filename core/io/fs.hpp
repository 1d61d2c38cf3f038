#pragma once
// The file-system seam: everything that reads or replaces files outside the secret
// writer goes through `FileSystem`, so tests can hand in an in-memory one.

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace io::fs {

// No bound on the size of a file read whole.
inline constexpr std::size_t kNoSizeLimit = static_cast<std::size_t>(-1);

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file as UTF-8 text. Only a regular file is read (a link to one is followed):
  // a FIFO, a device, a socket or a directory is refused without waiting on it, and a file
  // of more than `max_bytes` bytes is refused without reading past the limit.
  virtual base::Result<std::string> read_to_string(const std::filesystem::path& path,
                                                   std::size_t max_bytes = kNoSizeLimit) = 0;
  // Replaces the file whole: readers see the old contents or the new, never a part.
  virtual base::Status write_atomic(const std::filesystem::path& path, std::string_view contents) = 0;
  // Whether the path's status can be read, links followed.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Creates the directory and its missing ancestors; an existing directory is success.
  virtual base::Status create_dir_all(const std::filesystem::path& path) = 0;
  // Entries of `dir` whose extension is `extension` (no dot), sorted by path.
  virtual base::Result<std::vector<std::filesystem::path>> list_files(const std::filesystem::path& dir,
                                                                     std::string_view extension) = 0;
  // Removes a file; one that is already gone is success.
  virtual base::Status remove_file(const std::filesystem::path& path) = 0;
  // Reads a file of outside origin (a registry checkout) that must stay inside `root`.
  // Only a regular file whose resolved location lies inside `root` is read: a link out of
  // it, a FIFO, a device or a directory is refused without being opened for reading, so a
  // checkout can neither point the tool at another secret nor make it wait forever. This
  // default can only compare the paths as written, which is all a store without links or
  // special files needs; the real file system resolves them.
  // A file of more than `max_bytes` bytes is refused as `read_to_string` refuses it.
  virtual base::Result<std::string> read_confined(const std::filesystem::path& root,
                                                  const std::filesystem::path& path,
                                                  std::size_t max_bytes = kNoSizeLimit);
};

using SharedFileSystem = std::shared_ptr<FileSystem>;

class StdFileSystem final : public FileSystem {
 public:
  base::Result<std::string> read_to_string(const std::filesystem::path& path,
                                           std::size_t max_bytes = kNoSizeLimit) override;
  base::Status write_atomic(const std::filesystem::path& path, std::string_view contents) override;
  bool exists(const std::filesystem::path& path) override;
  base::Status create_dir_all(const std::filesystem::path& path) override;
  base::Result<std::vector<std::filesystem::path>> list_files(const std::filesystem::path& dir,
                                                             std::string_view extension) override;
  base::Status remove_file(const std::filesystem::path& path) override;
  base::Result<std::string> read_confined(const std::filesystem::path& root, const std::filesystem::path& path,
                                          std::size_t max_bytes = kNoSizeLimit) override;
};

// An error for a failed system call: the system's own text, with the error code kept
// inside so that callers can tell "no such file" from every other failure.
base::Error os_error(int err);
base::Error os_error(std::error_code ec);
// The refusal of a file above a size limit: "refusing to read {path}: it is larger than
// {limit} bytes".
base::Error too_large(const std::filesystem::path& path, std::size_t max_bytes);
// True when the error (or the cause it was built from) is the system's "no such file".
// Only that means absent: a permission or I/O failure must not be taken for a missing file.
bool is_not_found(const base::Error& e);

// The extension of a file name as `list_files` matches it: the text after the last dot;
// none (empty optional) for a name without a dot or whose only dot is its first character.
std::optional<std::string> extension_of(const std::filesystem::path& path);

// A temporary sibling name for replacing `target`: ".{name}.tmp{pid}.{seq}", `fallback`
// standing in for a missing or non-UTF-8 file name. Unique per process and sequence number,
// so two writers of one file never share a temporary file.
std::filesystem::path temp_sibling(const std::filesystem::path& dir, const std::filesystem::path& target,
                                   std::string_view fallback, unsigned long long seq);

// Whether `path` begins with every component of `root`, compared as written: repeated
// separators, a trailing separator and `.` after the first component do not count, and
// `..` is not resolved (callers that care refuse it first).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// Flushes a directory's entries to disk so that a rename in it survives a crash;
// failures are ignored, as nothing can be done about them after the rename.
void flush_dir(const std::filesystem::path& dir);

}  // namespace io::fs
