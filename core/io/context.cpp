/*
 * Carries out the host context's operations on the real machine: clock, output streams, process
 * listing and loopback probes. The first failure to write standard output is stored in the context
 * and stays readable there, while failures on standard error are dropped. Both port probes end in
 * `loopback_connect`, which opens a socket, waits for the outcome within the timeout and closes it
 * again.
 */
#include "core/io/context.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/may_block.hpp"

namespace io::context {

namespace {

// Whether all of `text` reached the stream and was flushed.
bool write_through(std::FILE* stream, std::string_view text) {
  bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // The flush comes first in the expression so that it runs even after a short write.
  return std::fflush(stream) == 0 && whole;
}

}  // namespace

std::chrono::system_clock::time_point StdHostContext::now() { return std::chrono::system_clock::now(); }

void StdHostContext::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void StdHostContext::out(std::string_view text) {
  // Cleared so that a code left by an earlier call is not reported as the cause of this failure.
  errno = 0;
  // Text is still written after a failure, but only the first error is kept.
  if (write_through(stdout, text) || out_failure_) return;
  int e = errno;
  out_failure_ = e != 0 ? io::fs::os_error(e).context("writing standard output")
                        : base::Error("standard output could not be written");
}

void StdHostContext::err(std::string_view text) { (void)write_through(stderr, text); }

std::optional<std::uint64_t> StdHostContext::free_bytes(const std::filesystem::path& path) {
  return platform::free_bytes(path);
}

bool StdHostContext::port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  return loopback_port_answers(port, timeout);
}

base::Status StdHostContext::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  return loopback_connect(port, timeout);
}

std::optional<platform::PosixUser> StdHostContext::user() { return platform::posix_user(); }

// Only the processes of this network namespace: one in another (a container's) listens on
// ports of its own.
std::vector<std::vector<std::string>> StdHostContext::command_lines() {
  std::vector<std::vector<std::string>> out;
#if defined(__linux__)
  base::may_block::check("listing the running processes");
  struct stat here {};
  // Device and inode number together identify a namespace, so both are compared with those of each
  // process below.
  if (::stat("/proc/self/ns/net", &here) != 0) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only entries of /proc named entirely in digits are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat net {};
    if (::stat(("/proc/" + pid + "/ns/net").c_str(), &net) != 0 || net.st_ino != here.st_ino ||
        net.st_dev != here.st_dev)
      continue;
    // A process may end between the listing and the read: it is then left out. What a
    // command line holds beyond a few pages is no option of ours.
    const int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // Kernel threads have an empty command line and are skipped here.
    if (n <= 0) continue;
    std::vector<std::string> args;
    // Arguments are separated by NUL bytes: `a\0\0b\0` gives `a`, an empty argument and `b`. A
    // last piece without its NUL, as when the buffer cuts it off, is kept as it is.
    for (std::string_view rest(buf, static_cast<std::size_t>(n)); !rest.empty();) {
      const auto end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    out.push_back(std::move(args));
  }
#endif
  return out;
}

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  return loopback_connect(port, timeout).ok();
}

base::Status loopback_connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that `connect` returns at once and `poll` can bound the wait.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(io::fs::os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    // The attempt is still under way; any other code is already the final answer.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&p, 1, static_cast<int>(timeout.count()));
      } while (ready < 0 && errno == EINTR);
      if (ready == 1) {
        // Being writable means only that the attempt has ended. SO_ERROR replaces EINPROGRESS with
        // its result: 0 when connected, or a code such as ECONNREFUSED.
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else {
        // `poll` returns 0 when the time ran out, and sets `errno` when it failed itself.
        err = ready == 0 ? ETIMEDOUT : errno;
      }
    }
  }
  close(fd);
  if (err != 0) return base::fail(io::fs::os_error(err));
  return {};
}

}  // namespace io::context
