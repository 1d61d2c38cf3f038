#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

int dial_from(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &at.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << from;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(port);
  dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  EXPECT_TRUE(r == 0 || errno == EINPROGRESS) << from;
  return fd;
}

bool connected(int fd, int wait_ms) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  int err = 0;
  socklen_t size = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size);
  return err == 0;
}

void expect_answered(std::uint16_t port, const std::vector<std::pair<std::string, bool>>& callers) {
  std::vector<int> fds;
  for (const auto& [from, answered] : callers) fds.push_back(dial_from(from, port));
  std::vector<int> answered(callers.size(), 0);
  for (std::size_t i = 0; i < callers.size(); ++i)
    if (callers[i].second) answered[i] = connected(fds[i], 5000);
  for (std::size_t i = 0; i < callers.size(); ++i)
    if (!callers[i].second) answered[i] = connected(fds[i], 0);
  for (std::size_t i = 0; i < callers.size(); ++i) EXPECT_EQ(answered[i] != 0, callers[i].second) << callers[i].first;
  for (int fd : fds) ::close(fd);
}

Listener::Listener(int backlog, const char* ip) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (fd_ < 0 || inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, backlog) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on " << ip;
  }
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

Swamped::Swamped(const char* ip) : listener_(0, ip) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &addr.sin_addr);
  addr.sin_port = htons(listener_.port());
  for (int& filler : fillers_) {
    filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
}

Swamped::~Swamped() {
  for (int filler : fillers_)
    if (filler >= 0) close(filler);
}

namespace {

// The kernel hands out ports of its ephemeral range to every bind to port 0 and every outgoing
// connection, so a port of that range released a moment ago can be anyone's by the time an agent
// binds it. Ports just below the range are never handed out; test processes running side by side
// share them through a lock file per port, held until the process ends.
std::uint16_t lowest_ephemeral() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned lo = 0;
  if (!(in >> lo) || lo < 12000 || lo > 65535) lo = 32768;
  return static_cast<std::uint16_t>(lo);
}

bool bindable(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the agent binds: on every address, reusing a port whose old connections linger.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  static std::mutex m;
  const std::lock_guard lock(m);
  static const std::uint16_t top = lowest_ephemeral();
  static const std::uint16_t span = 10000;
  static std::uint32_t next = std::random_device{}() % span;
  const std::string dir = "/tmp/corvanectl-test-ports";
  ::mkdir(dir.c_str(), 01777);
  for (std::uint32_t tries = 0; tries < span; ++tries) {
    const auto port = static_cast<std::uint16_t>(top - span + next);
    next = (next + 1) % span;
    const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Kept open, the lock ends with the process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;
    ::close(fd);
  }
  ADD_FAILURE() << "no free loopback port below the ephemeral range";
  return Listener().port();
}

}  // namespace testsupport
