#include "agent/identity/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/io/fs.hpp"
#include "core/secret.hpp"

namespace identity::private_file {

base::Result<std::optional<Contents>> read(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking so that a FIFO put in the file's place cannot hang the command.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Contents>();
    return base::fail(io::fs::os_error(errno));
  }
  Contents c;
  struct stat st;
  // The mode of the file actually opened, so the check and the read concern one inode.
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return base::fail(io::fs::os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return base::fail(base::Error("it is not a regular file"));
  }
  c.mode = st.st_mode & 0777;
  // Reserved up front for the small files, so no copy of a secret is left in freed memory.
  c.bytes.reserve(std::min<std::size_t>(limit + 1, 64 * 1024));
  char buf[4096];
  while (c.bytes.size() <= limit) {
    std::size_t want = std::min(sizeof buf, limit + 1 - c.bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      secret::wipe(c.bytes);
      return base::fail(io::fs::os_error(err));
    }
    if (n == 0) break;
    c.bytes.append(buf, static_cast<std::size_t>(n));
  }
  secret::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
  close(fd);
  return std::optional<Contents>(std::move(c));
}

}  // namespace identity::private_file
