#pragma once
// Test support: loopback sockets standing in for a server, and loopback ports nothing uses.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A socket listening on 127.0.0.1 (or another IPv4 address of this machine, as `ip` in dotted
// form) at a port of the kernel's choosing, closed with the object.
class Listener {
 public:
  // `backlog` as listen(2) takes it.
  explicit Listener(int backlog = 8, const char* ip = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  // The listening socket, for a test that takes its connections itself.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port whose queue of connections waiting to be taken is full: the kernel drops
// each new attempt unanswered, as a machine that is gone leaves it.
class Swamped {
 public:
  explicit Swamped(const char* ip = "127.0.0.1");
  ~Swamped();
  Swamped(const Swamped&) = delete;
  Swamped& operator=(const Swamped&) = delete;
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  int fillers_[2] = {-1, -1};  // never taken
};

// A connection to `port` on 127.0.0.1 from `from`, an address of the loopback's /8, begun and
// not waited for; its descriptor.
int dial_from(const std::string& from, std::uint16_t port);
// Whether the connection begun on `fd` was answered within `wait_ms`.
bool connected(int fd, int wait_ms);
// Dials `port` on 127.0.0.1 from each caller's address at once, and expects those marked true
// answered; once they are, the others, whose SYNs went in beside theirs, must still be waiting.
void expect_answered(std::uint16_t port, const std::vector<std::pair<std::string, bool>>& callers);

// A port no other test process holds and nothing listened on a moment ago, below the range the
// kernel hands out, so no connection of the machine takes it meanwhile.
std::uint16_t free_port();

}  // namespace testsupport
