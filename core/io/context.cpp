#include "core/io/context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace io::context {

namespace {

// Whether all of `text` reached the stream and was flushed.
bool write_through(std::FILE* stream, std::string_view text) {
  bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole;
}

}  // namespace

std::chrono::system_clock::time_point StdHostContext::now() { return std::chrono::system_clock::now(); }

void StdHostContext::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void StdHostContext::out(std::string_view text) {
  errno = 0;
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

std::optional<platform::PosixUser> StdHostContext::user() { return platform::posix_user(); }

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return connected;
}

}  // namespace io::context
