#pragma once
// One host holding a peer port by churn: a connection from each of its addresses, each sending
// the same opening (nothing at all, or a replayed TLS ClientHello) and then stalling, opened
// again as soon as the agent closes it, until it ends. Its sockets live in the network
// namespace given (the test's own when none).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../discovery/netns.hpp"

namespace fleettest {

// A TLS 1.3 ClientHello as any client opens with, made once and replayed: whoever sends it
// needs no cryptography of its own.
inline std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  (void)SSL_connect(ssl);  // wants the server's answer, having written its hello
  char* data = nullptr;
  const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
  std::string hello(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

class Churner {
 public:
  // From each of `sources`, to `target`:`port`, sending `opening` on each connection.
  Churner(std::string netns, std::string target, std::uint16_t port, std::vector<std::string> sources,
          std::string opening = "")
      : netns_(std::move(netns)),
        target_(std::move(target)),
        port_(port),
        sources_(std::move(sources)),
        opening_(std::move(opening)) {
    std::promise<bool> opened;
    auto first = opened.get_future();
    churner_ = std::thread([this, &opened] {
      if (!netns_.empty()) {
        const int ns = ::open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0) ::close(ns);
        if (!entered) {
          opened.set_value(false);
          return;
        }
      }
      bool all = true;
      for (const auto& source : sources_) {
        fds_.push_back(open(source));
        all = all && fds_.back() >= 0;
      }
      opened.set_value(all);
      churn();
    });
    ok_ = first.get();
  }
  ~Churner() {
    stop_ = true;
    churner_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Churner(const Churner&) = delete;
  Churner& operator=(const Churner&) = delete;

  bool ok() const { return ok_; }
  // Connections opened again after the agent closed one.
  std::size_t reopened() const { return reopened_; }

 private:
  int open(const std::string& source) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, target_.c_str(), &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void churn() {
    // Whether each connection still has its opening to send once it is connected.
    std::vector<bool> to_send(fds_.size(), !opening_.empty());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i)
        if (fds_[i] < 0) fds_[i] = open(sources_[i]);  // out of ports a moment ago
      std::vector<pollfd> polled;
      for (std::size_t i = 0; i < fds_.size(); ++i)
        polled.push_back({fds_[i], static_cast<short>(POLLIN | (to_send[i] ? POLLOUT : 0)), 0});
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        const short got = polled[i].revents;
        if (got == 0) continue;
        if (got == POLLOUT) {
          if (::send(fds_[i], opening_.data(), opening_.size(), MSG_NOSIGNAL) > 0) to_send[i] = false;
          continue;
        }
        char byte[512];
        if (fds_[i] >= 0 && (got & POLLIN) && ::recv(fds_[i], byte, sizeof byte, 0) > 0) continue;  // it answered
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = open(sources_[i]);
        to_send[i] = !opening_.empty();
        ++reopened_;
      }
    }
  }

  std::string netns_, target_;
  std::uint16_t port_;
  std::vector<std::string> sources_;
  std::string opening_;
  std::vector<int> fds_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread churner_;
};

}  // namespace fleettest
