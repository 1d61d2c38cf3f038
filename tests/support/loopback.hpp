#pragma once
// Test support: loopback sockets standing in for a server, and loopback ports nothing uses.

#include <cstdint>

namespace testsupport {

// A socket listening on 127.0.0.1 at a port of the kernel's choosing, closed with the object.
class Listener {
 public:
  // `backlog` as listen(2) takes it.
  explicit Listener(int backlog = 8);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port no other test process holds and nothing listened on a moment ago, below the range the
// kernel hands out, so no connection of the machine takes it meanwhile.
std::uint16_t free_port();

}  // namespace testsupport
