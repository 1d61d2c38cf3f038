#pragma once
// A port in a network namespace that closes each connection as it comes (a dial that fails
// fast is the dialler's busiest case) and counts them: how a test sees whether, and how often,
// an agent dialled an address.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "../discovery/netns.hpp"

namespace fleettest {

class Accepts {
 public:
  // `ip` of either family, in `netns`.
  Accepts(const std::string& netns, const std::string& ip, std::uint16_t port) {
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(ip), port);
    testsupport::NetnsPair::run_in(netns, [&] {
      fd_ = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return;
      int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd_, at.data(), static_cast<socklen_t>(at.size())) != 0 || ::listen(fd_, 512) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) taker_ = std::thread([this] {
      while (!stop_) {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken_) ::close(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Accepts() {
    stop_ = true;
    if (taker_.joinable()) taker_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Accepts(const Accepts&) = delete;
  Accepts& operator=(const Accepts&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::size_t taken() const { return taken_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> taken_{0};
  std::thread taker_;
};

}  // namespace fleettest
