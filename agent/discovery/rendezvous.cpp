/*
 * Picks which of a peer's offered addresses this node should use, tests whether an address answers
 * over TCP, and words the failure when it does not. Subnet matching is IPv4 only and rests on one
 * masked comparison, which the selection and the public predicates share. Nothing is kept between
 * calls, so they may come in any order. Selection looks only at prefixes and link data and sends
 * no packet; only the TCP probe touches the network.
 */
#include "agent/discovery/rendezvous.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/discovery/fabric.hpp"

namespace rendezvous {

using fleet::LinkClass;
using fleet::NodeAddress;

namespace {

// Host byte order, so that prefix masks apply directly. IPv6 text, host names and malformed input
// give nothing, which callers treat as not on the subnet.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool same_subnet(std::uint32_t a, unsigned prefix, std::uint32_t b) {
  // A zero prefix would match every address, so it counts as no subnet at all.
  if (prefix < 1 || prefix > 32) return false;
  std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return (a & mask) == (b & mask);
}

bool candidate_class(LinkClass c) {
  return c == LinkClass::Roce || c == LinkClass::InfiniBand || c == LinkClass::Ethernet || c == LinkClass::Unverified;
}

// Best link rank, then speed; among equals the later one.
const NodeAddress* choose(const std::vector<const NodeAddress*>& pool) {
  const NodeAddress* best = nullptr;
  for (const NodeAddress* a : pool) {
    if (!best) {
      best = a;
      continue;
    }
    int ra = fabric::link_rank(a->class_), rb = fabric::link_rank(best->class_);
    // An unknown speed counts as zero, so it loses to any known one of equal rank.
    std::uint32_t sa = a->speed_mbps.value_or(0), sb = best->speed_mbps.value_or(0);
    if (ra > rb || (ra == rb && sa >= sb)) best = a;
  }
  return best;
}

}  // namespace

bool shares_network(std::string_view a, std::uint8_t prefix_len, std::string_view b) {
  auto x = ipv4(a), y = ipv4(b);
  return x && y && same_subnet(*x, prefix_len, *y);
}

bool on_local_subnet(std::string_view address, const std::vector<NodeAddress>& local) {
  auto a = ipv4(address);
  if (!a) return false;
  for (const NodeAddress& l : local)
    if (auto b = ipv4(l.addr); b && same_subnet(*a, l.prefix_len, *b)) return true;
  return false;
}

std::optional<NodeAddress> best_reachable(const std::vector<NodeAddress>& candidates,
                                          const std::vector<NodeAddress>& local) {
  std::vector<const NodeAddress*> near, any;
  for (const NodeAddress& c : candidates) {
    if (!candidate_class(c.class_)) continue;
    any.push_back(&c);
    if (ipv4(c.addr) && on_local_subnet(c.addr, local)) near.push_back(&c);
  }
  // A shared subnet outweighs rank and speed: the faster link loses if only the slower one is
  // local. With no shared subnet every candidate competes, so a result does not prove
  // reachability.
  if (const NodeAddress* chosen = choose(near.empty() ? any : near)) return *chosen;
  return std::nullopt;
}

std::string explain(std::string_view address, const std::vector<NodeAddress>& local) {
  std::vector<std::string> subnets;
  for (const NodeAddress& l : local)
    if (l.prefix_len != 0) subnets.push_back(fmt::format("{}/{} on {}", l.addr, l.prefix_len, l.iface));
  // Sorting first brings duplicates together, since unique drops only adjacent ones.
  std::sort(subnets.begin(), subnets.end());
  subnets.erase(std::unique(subnets.begin(), subnets.end()), subnets.end());
  if (subnets.empty())
    return fmt::format(
        "this node cannot reach the rendezvous address {}, and reports no subnets of its own to compare it against",
        address);
  return fmt::format(
      "this node cannot reach the rendezvous address {}. It is attached to {}. The head offered an address on a link "
      "this machine is not on -- a DGX Spark carries several point-to-point RoCE links, and only one of them reaches "
      "here.",
      address, fmt::join(subnets, ", "));
}

bool answers(std::string_view address, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return false;
  }
  int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      do ready = poll(&p, 1, static_cast<int>(timeout.count()));
      while (ready < 0 && errno == EINTR);
      socklen_t l = sizeof err;
      // SO_ERROR replaces EINPROGRESS with the connect's outcome, zero on success; silence until
      // the timeout becomes ETIMEDOUT.
      if (ready != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = ETIMEDOUT;
    }
  }
  close(fd);
  // A refusal or reset still counts: something replied, even if nothing listens on that port yet.
  return err == 0 || err == ECONNREFUSED || err == ECONNRESET;
}

}  // namespace rendezvous
