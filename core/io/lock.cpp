#include "core/io/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/io/fs.hpp"

namespace io::lock {

namespace stdfs = std::filesystem;

namespace {

// One mutex per lock file for the life of the process; the set of files is small and fixed.
std::mutex& local_mutex(const stdfs::path& lock) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard<std::mutex> g(guard);
  auto& slot = mutexes[lock.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

base::Error lock_error(int err, const stdfs::path& lock) {
  return io::fs::os_error(err).context(fmt::format("locking {}", lock.string()));
}

}  // namespace

stdfs::path lock_path(const stdfs::path& target) {
  stdfs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / fmt::format(".{}.lock", target.filename().string());
}

base::Result<Exclusive> Exclusive::acquire(const stdfs::path& target) {
  stdfs::path lock = lock_path(target);
  std::unique_lock<std::mutex> local(local_mutex(lock));
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(lock_error(errno, lock));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    return base::fail(lock_error(err, lock));
  }
  return Exclusive(std::move(local), fd);
}

Exclusive::Exclusive(Exclusive&& other) noexcept : local_(std::move(other.local_)), fd_(other.fd_) {
  other.fd_ = -1;
}

Exclusive::~Exclusive() {
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) close(fd_);
}

}  // namespace io::lock
