/*
 * Reads a file or an open descriptor into a string, in chunks of at most 64 KiB and under a byte
 * limit. `read_fd` closes the descriptor on each way out, so `read_file` must not close it again.
 */
#include "core/io/bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace io::bytes {

namespace {

base::Unexpected<base::Error> failed(const std::filesystem::path& path, base::Error cause) {
  return base::fail(std::move(cause).context(fmt::format("could not read {}", path.string())));
}

}  // namespace

base::Result<std::string> read_fd(int fd, const std::filesystem::path& path, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > max_bytes) {
      close(fd);
      return base::fail(fs::too_large(path, max_bytes));
    }
    std::size_t want = sizeof buf;
    // One byte beyond the limit is requested, so that a file of exactly 10 bytes passes a limit of
    // 10 and one of 11 is caught. `kNoSizeLimit` is excluded because adding 1 to it wraps to 0.
    if (max_bytes != fs::kNoSizeLimit) want = std::min(want, max_bytes - out.size() + 1);
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return failed(path, fs::os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failed(path, fs::os_error(errno));
  return read_fd(fd, path, max_bytes);
}

}  // namespace io::bytes
