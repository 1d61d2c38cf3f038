#pragma once
// A loopback server that answers each connection's first bytes (a ClientHello) with one fatal
// TLS alert record and closes it, as anyone on the link can: it never shows a certificate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace peertest {

class Alerting {
 public:
  // `description` as TLS numbers it: 0x31 access_denied, 0x2a bad_certificate.
  explicit Alerting(std::uint8_t description) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, description] { serve(description); });
  }
  ~Alerting() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Alerting(const Alerting&) = delete;
  Alerting& operator=(const Alerting&) = delete;
  std::uint16_t port() const { return port_; }
  // Connections answered so far.
  std::size_t answered() const { return answered_; }

 private:
  void serve(std::uint8_t description) {
    // Content type alert, TLS 1.2 on the record as TLS 1.3 sends it, two bytes: fatal, what.
    const unsigned char record[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, description};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, 0);
      if (c < 0) continue;
      timeval wait{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char hello[4096];
      if (::recv(c, hello, sizeof hello, 0) > 0) {
        (void)::send(c, record, sizeof record, MSG_NOSIGNAL);
        // Until the dialler closes, so that no reset overtakes the alert.
        ::shutdown(c, SHUT_WR);
        while (::recv(c, hello, sizeof hello, 0) > 0) {
        }
        ++answered_;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

}  // namespace peertest
