#include "agent/discovery/links.hpp"

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#endif

namespace discovery::links {

#if defined(__linux__)

namespace {

// The bytes that name one address of one interface.
std::string address_key(const nlmsghdr& h) {
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
  int left = static_cast<int>(IFA_PAYLOAD(&h));
  std::string key(reinterpret_cast<const char*>(&info->ifa_index), sizeof info->ifa_index);
  for (const rtattr* a = IFA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    // IFA_LOCAL is the address itself on point-to-point links, where IFA_ADDRESS is the far end.
    if (a->rta_type != IFA_ADDRESS && a->rta_type != IFA_LOCAL) continue;
    key.push_back(static_cast<char>(a->rta_type));
    key.append(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
  }
  return key;
}

// NLMSG_OK, without the macro's comparison of the header's unsigned length with the signed
// count of bytes left, which clang warns of: the count is known not to be negative there.
bool whole_message(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

}  // namespace

bool came_back(LinkState& state, std::span<const std::uint8_t> messages) {
  bool back = false;
  // The buffer is a copy the caller owns; netlink aligns each message to 4 bytes.
  auto* first = reinterpret_cast<const nlmsghdr*>(messages.data());
  int left = static_cast<int>(messages.size());
  for (const nlmsghdr* h = first; whole_message(h, left); h = NLMSG_NEXT(h, left)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        if (info->ifi_flags & IFF_LOOPBACK) break;
        const bool up = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
        // A link first seen not carrying may have carried before the watch began.
        std::set<int>& now = up ? state.up : state.down;
        (up ? state.down : state.up).erase(info->ifi_index);
        const bool changed = now.size() >= LinkState::kMaxLinks ? !now.contains(info->ifi_index)
                                                                 : now.insert(info->ifi_index).second;
        if (changed) ++state.address_news;
        back = back || (up && changed);
        break;
      }
      case RTM_DELLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        const int index = static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index;
        const bool known_down = state.down.erase(index) > 0;
        if (state.up.erase(index) > 0 || (!known_down && state.up.size() >= LinkState::kMaxLinks)) ++state.address_news;
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) break;
        ++state.address_news;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (info->ifa_scope >= RT_SCOPE_HOST) break;  // loopback's own
        std::string key = address_key(*h);
        if (h->nlmsg_type == RTM_DELADDR) state.addresses.erase(key);
        else if (state.addresses.size() >= LinkState::kMaxAddresses) back = back || !state.addresses.contains(key);
        else if (state.addresses.insert(std::move(key)).second) back = true;
        break;
      }
      default: break;
    }
  }
  return back;
}

namespace {

using boost::asio::generic::raw_protocol;

// Reads what is waiting without waiting: true when some of it told of a return, or when the
// kernel dropped messages for want of room (whatever they said is unknown). A message from
// any sender but the kernel (port id 0) is dropped unread.
bool drain(raw_protocol::socket& socket, LinkState& state, std::span<std::uint8_t> buf) {
  bool told = false;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == ENOBUFS) {
      told = true;
      ++state.address_news;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return told;
    if (from_len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    told = came_back(state, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))) || told;
  }
}

}  // namespace

runtime::Task<> watch(std::function<void()> back, runtime::Clock& clock, runtime::Clock::duration settle,
                      std::function<void()> addresses) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  raw_protocol::socket socket(ex);
  boost::system::error_code ec;
  // Close-on-exec from the start, as every descriptor of the agent: a child must not hold it.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) co_return;
  socket.assign(raw_protocol(AF_NETLINK, NETLINK_ROUTE), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  socket.bind(raw_protocol::endpoint(&local, sizeof local), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return;
  // What changed before the watch began is news too.
  if (addresses) addresses();
  LinkState state;
  alignas(nlmsghdr) std::array<std::uint8_t, 16384> buf;
  // Drains what is waiting; tells `addresses` at once of any address news among it.
  auto read = [&] {
    const std::uint64_t before = state.address_news;
    const bool told = drain(socket, state, buf);
    if (addresses && state.address_news != before) addresses();
    return told;
  };
  for (;;) {
    auto [waited] = co_await socket.async_wait(raw_protocol::socket::wait_read, asio::as_tuple(runtime::use_awaitable));
    if (waited) co_return;
    if (!read()) continue;
    // A link that comes back brings its addresses and routes a moment later: one call for
    // the lot, once they had a moment to arrive.
    auto settling = clock.sleep_for(settle);
    co_await std::move(settling);
    read();
    back();
  }
}

#else

bool came_back(LinkState&, std::span<const std::uint8_t>) { return false; }

runtime::Task<> watch(std::function<void()>, runtime::Clock&, runtime::Clock::duration, std::function<void()>) {
  co_return;
}

#endif

}  // namespace discovery::links
