#pragma once
// A loopback server that answers each connection's first bytes (a ClientHello) with one fatal
// TLS alert record and closes it, as anyone on the link can: it never shows a certificate.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "support/loopback.hpp"

namespace peertest {

class Alerting {
 public:
  // `description` as TLS numbers it: 0x31 access_denied, 0x2a bad_certificate.
  explicit Alerting(std::uint8_t description) {
    thread_ = std::thread([this, description] { serve(description); });
  }
  ~Alerting() {
    stop_ = true;
    thread_.join();
  }
  Alerting(const Alerting&) = delete;
  Alerting& operator=(const Alerting&) = delete;
  std::uint16_t port() const { return listener_.port(); }
  // Connections answered so far.
  std::size_t answered() const { return answered_; }

 private:
  void serve(std::uint8_t description) {
    // Content type alert, TLS 1.2 on the record as TLS 1.3 sends it, two bytes: fatal, what.
    const unsigned char record[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, description};
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(listener_.fd(), nullptr, nullptr, 0);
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

  testsupport::Listener listener_{16};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

}  // namespace peertest
