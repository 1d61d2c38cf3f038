#include "core/io/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/may_block.hpp"
#include "base/text.hpp"
#include "core/io/bytes.hpp"

namespace io::fs {

namespace stdfs = std::filesystem;

base::Error os_error(int err) { return os_error(std::error_code(err, std::system_category())); }

base::Error os_error(std::error_code ec) {
  return base::Error::format("{} (os error {})", ec.message(), ec.value()).with_payload(ec);
}

bool is_not_found(const base::Error& e) {
  const auto* ec = e.find<std::error_code>();
  return ec && *ec == std::errc::no_such_file_or_directory;
}

std::optional<std::string> extension_of(const stdfs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

stdfs::path temp_sibling(const stdfs::path& dir, const stdfs::path& target, std::string_view fallback,
                         unsigned long long seq) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !base::text::is_valid_utf8(name)) name = fallback;
  return dir / fmt::format(".{}.tmp{}.{}", name, static_cast<long long>(getpid()), seq);
}

bool starts_with_components(const stdfs::path& path, const stdfs::path& root) {
  auto components = [](const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& c : p) {
      if (c.empty() || (c == "." && !out.empty())) continue;
      out.push_back(c);
    }
    return out;
  };
  auto have = components(path);
  auto want = components(root);
  return want.size() <= have.size() && std::equal(want.begin(), want.end(), have.begin());
}

void flush_dir(const stdfs::path& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

namespace {

std::atomic<unsigned long long> g_write_seq{0};

// Writes all of `contents` to a new file at `tmp` and flushes it; the errno of the failing step.
int write_new_file(const stdfs::path& tmp, std::string_view contents, mode_t mode) {
  // The name is unique to this process, so anything already there is left over from a
  // crashed writer with a recycled process id: start afresh rather than reuse its inode.
  (void)unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

base::Unexpected<base::Error> fail_read(const stdfs::path& path, base::Error cause) {
  return base::fail(std::move(cause).context(fmt::format("could not read {}", path.string())));
}

base::Unexpected<base::Error> refuse_outside(const stdfs::path& path, const stdfs::path& root) {
  return base::fail(base::Error::format("refusing to read {}: it lies outside {}", path.string(), root.string()));
}

base::Unexpected<base::Error> refuse_special(const stdfs::path& path) {
  return base::fail(base::Error::format("refusing to read {}: it is not a regular file", path.string()));
}

// Reads an open descriptor to its end as UTF-8 text, closing it; more than `max_bytes`
// bytes is refused as soon as the limit is passed.
base::Result<std::string> read_all(int fd, const stdfs::path& path, std::size_t max_bytes) {
  auto read = bytes::read_fd(fd, path, max_bytes);
  if (!read) return read;
  std::string out = std::move(*read);
  if (!base::text::is_valid_utf8(out)) return fail_read(path, base::Error("stream did not contain valid UTF-8"));
  return out;
}

bool has_parent_component(const stdfs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const stdfs::path& c) { return c == ".."; });
}

// Opens the regular file `real` for reading, after `stat` found it there as `st`. Nothing
// else is opened: the check comes first, so a FIFO is never waited on and a device never
// opened. The file could be swapped between the check and the open, so the open neither
// follows a final link nor blocks, and the opened file must be the very one checked.
base::Result<std::string> read_regular(const stdfs::path& real, const struct stat& st, const stdfs::path& shown,
                                       std::size_t max_bytes) {
  if (!S_ISREG(st.st_mode)) return refuse_special(shown);
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return base::fail(too_large(shown, max_bytes));
  int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail_read(shown, os_error(errno));
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    close(fd);
    return refuse_special(shown);
  }
  return read_all(fd, shown, max_bytes);
}

}  // namespace

base::Error too_large(const stdfs::path& path, std::size_t max_bytes) {
  return base::Error::format("refusing to read {}: it is larger than {} bytes", path.string(), max_bytes);
}

base::Result<std::string> FileSystem::read_confined(const stdfs::path& root, const stdfs::path& path,
                                                   std::size_t max_bytes) {
  if (has_parent_component(path) || !starts_with_components(path, root)) return refuse_outside(path, root);
  return read_to_string(path, max_bytes);
}

base::Result<std::string> StdFileSystem::read_confined(const stdfs::path& root, const stdfs::path& path,
                                                      std::size_t max_bytes) {
  base::may_block::check("a file read");
  // Resolve first and judge the resolved file, before anything is opened.
  std::error_code ec;
  stdfs::path real_root = stdfs::canonical(root, ec);
  if (ec) return fail_read(root, os_error(ec));
  stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return fail_read(path, os_error(ec));
  if (!starts_with_components(real, real_root)) return refuse_outside(path, root);
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return fail_read(path, os_error(errno));
  return read_regular(real, st, path, max_bytes);
}

base::Result<std::string> StdFileSystem::read_to_string(const stdfs::path& path, std::size_t max_bytes) {
  base::may_block::check("a file read");
  // The final target of a link is what is judged and opened.
  std::error_code ec;
  stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return fail_read(path, os_error(ec));
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return fail_read(path, os_error(errno));
  return read_regular(real, st, path, max_bytes);
}

base::Status StdFileSystem::write_atomic(const stdfs::path& path, std::string_view contents) {
  base::may_block::check("a file write");
  if (path.empty() || path.relative_path().empty()) return base::fail(base::Error("path has no parent directory"));
  stdfs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) return base::fail(os_error(ec).context(fmt::format("could not create {}", parent.string())));
  }
  stdfs::path tmp = temp_sibling(parent, path, "corvanectl", g_write_seq.fetch_add(1));
  if (int err = write_new_file(tmp, contents, 0666)) {
    (void)unlink(tmp.c_str());
    return base::fail(os_error(err).context(fmt::format("could not write {}", tmp.string())));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    (void)unlink(tmp.c_str());
    return base::fail(os_error(err).context(fmt::format("could not place {}", path.string())));
  }
  flush_dir(parent);
  return {};
}

bool StdFileSystem::exists(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Status StdFileSystem::create_dir_all(const stdfs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return base::fail(os_error(ec).context(fmt::format("could not create {}", path.string())));
  return {};
}

base::Result<std::vector<stdfs::path>> StdFileSystem::list_files(const stdfs::path& dir,
                                                                std::string_view extension) {
  base::may_block::check("a directory listing");
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    stdfs::path p = dir / it->path().filename();
    auto ext = extension_of(p);
    if (ext && *ext == extension && base::text::is_valid_utf8(*ext)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Status StdFileSystem::remove_file(const stdfs::path& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::fail(os_error(errno).context(fmt::format("could not remove {}", path.string())));
}

}  // namespace io::fs
