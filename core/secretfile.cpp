#include "core/secretfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/io/fs.hpp"

namespace secretfile {

namespace stdfs = std::filesystem;
using io::fs::os_error;

namespace {

std::atomic<unsigned long long> g_seq{0};

base::Error step_error(int err, std::string_view step, const stdfs::path& path) {
  return os_error(err).context(fmt::format("{} {}", step, path.string()));
}

// The file to replace: the path itself, or the final target of a link. Only "no such
// file" means there is nothing there yet; any other failure to look is an error, so that
// a transient fault never passes for an absent file.
base::Result<stdfs::path> resolve_target(const stdfs::path& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return base::fail(step_error(errno, "inspecting", path));
  }
  if (!S_ISLNK(st.st_mode)) return path;
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    // A link to nothing: the link itself gives way to a regular file.
    if (errno == ENOENT) return path;
    return base::fail(step_error(errno, "inspecting", path));
  }
  return stdfs::path(buf);
}

}  // namespace

stdfs::path temp_path(const stdfs::path& target, unsigned long long seq) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return io::fs::temp_sibling(dir, target, "secret", seq);
}

base::Status write(const stdfs::path& path, std::string_view contents) {
  stdfs::path target = BASE_TRY(resolve_target(path));
  stdfs::path tmp = temp_path(target, g_seq.fetch_add(1));

  // The name is ours alone; anything already there was left by a crashed process with a
  // recycled id, and a fresh inode guarantees nobody else holds it open.
  (void)unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(step_error(errno, "creating", tmp));
  auto fail_open = [&](std::string_view step) {
    int err = errno;
    close(fd);
    // A partial secret is not left lying in the directory under a name nobody will reuse.
    (void)unlink(tmp.c_str());
    return base::fail(step_error(err, step, tmp));
  };
  // The creation mask may have taken bits away; the owner must still be able to read and
  // rewrite the file, and nobody else may have anything.
  if (fchmod(fd, 0600) != 0) return fail_open("creating");
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_open("writing");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return fail_open("flushing");
  if (close(fd) != 0 && errno != EINTR) {
    int err = errno;
    (void)unlink(tmp.c_str());
    return base::fail(step_error(err, "flushing", tmp));
  }

  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    (void)unlink(tmp.c_str());
    return base::fail(step_error(err, "replacing", target));
  }
  io::fs::flush_dir(target.parent_path());
  return {};
}

base::Status verify(const stdfs::path& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::fail(step_error(errno, "inspecting", path));
  if ((st.st_mode & 0077) != 0) {
    return base::fail(base::Error::format(
        "{} is readable by other accounts (mode {:o}). Another user on this machine may already have it; "
        "rotate it with `corvanectl agent token --rotate`.",
        path.string(), st.st_mode & 0777));
  }
  return {};
}

}  // namespace secretfile
