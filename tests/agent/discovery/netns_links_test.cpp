// The link watch in a network namespace the test made, where the only news is what the test
// does: links it makes there, a flap of the link between two namespaces, and messages a
// forger beside the watch sends on route netlink (root may).

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/discovery/links.hpp"
#include "agent/discovery/mdns.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/spawn.hpp"
#include "netns.hpp"

namespace links = discovery::links;
namespace mdns = discovery::mdns;
namespace dns = discovery::dns;
using namespace std::chrono_literals;

namespace {

constexpr auto kLinkWait = std::chrono::seconds(10);

template <class Done>
bool holds_within(std::chrono::steady_clock::duration limit, Done done) {
  for (auto until = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

bool ip_ok(const std::vector<std::string>& argv) {
  io::process::StdProcessRunner runner;
  auto r = runner.run(argv);
  EXPECT_TRUE(r && r->code == 0) << fmt::format("{}", fmt::join(argv, " "));
  return r && r->code == 0;
}

// The route netlink socket of the watch in namespace `ns`, as the kernel lists it: bound to
// the link and address groups.
struct WatchSocket {
  std::uint32_t port = 0;
  std::uint64_t queued = 0;  // bytes not yet read
};

std::optional<WatchSocket> watch_socket_in(const std::string& ns) {
  std::optional<WatchSocket> found;
  testsupport::NetnsPair::run_in(ns, [&] {
    std::ifstream table("/proc/thread-self/net/netlink");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream row(line);
      std::string sk, groups;
      int protocol = -1;
      WatchSocket l;
      row >> sk >> protocol >> l.port >> groups >> l.queued;
      if (protocol == NETLINK_ROUTE && groups == "00000111") found = l;
    }
  });
  return found;
}

// The IPv6 addresses a link gets as it comes up arrive on their own time; the tests here
// count news, so their namespace has none.
void without_ipv6_in(const std::string& ns) {
  testsupport::NetnsPair::run_in(ns, [] {
    for (const char* which : {"all", "default"})
      std::ofstream(fmt::format("/proc/sys/net/ipv6/conf/{}/disable_ipv6", which)) << "1\n";
  });
}

// A veth pair made in `ns` and brought up: both ends come up with their carrier.
void veth_up_in(const std::string& ns, const std::string& name) {
  ip_ok({"ip", "-n", ns, "link", "add", name + "x", "type", "veth", "peer", "name", name + "y"});
  ip_ok({"ip", "-n", ns, "link", "set", name + "x", "up"});
  ip_ok({"ip", "-n", ns, "link", "set", name + "y", "up"});
}

// A link watch on a runtime whose worker lives in the namespace, on a clock the test moves.
struct WatchOnFakeClock {
  runtime::FakeClock clock;
  std::atomic<int> calls{0};
  std::atomic<int> usable{0};  // calls of the watch's immediate callback (one at its start)
  std::unique_ptr<runtime::Runtime> rt;
  static constexpr auto kSettle = 1s;

  explicit WatchOnFakeClock(const std::string& ns) {
    testsupport::NetnsPair::run_in(ns, [&] {
      rt = std::make_unique<runtime::Runtime>(1);
      runtime::spawn(rt->executor(), "link watch", links::watch([this] { ++calls; }, clock, kSettle, [this] { ++usable; }));
    });
  }
  ~WatchOnFakeClock() { rt.reset(); }
  bool settling() const { return clock.sleepers() == 1; }
};

}  // namespace

TEST(NetnsLinkWatch, AMessageFromAnyoneButTheKernelIsIgnored) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  without_ipv6_in(net.a());
  WatchOnFakeClock w(net.a());
  std::optional<WatchSocket> watch;
  ASSERT_TRUE(holds_within(kLinkWait, [&] { return (watch = watch_socket_in(net.a())).has_value(); }));

  // A link that came up and an address it gained, unicast to the watch from a socket beside it.
  std::array<std::uint8_t, 256> bytes{};
  auto* link = reinterpret_cast<nlmsghdr*>(bytes.data());
  link->nlmsg_type = RTM_NEWLINK;
  link->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(link));
  info->ifi_index = 4242;
  info->ifi_flags = IFF_UP | IFF_RUNNING;
  auto* addr = reinterpret_cast<nlmsghdr*>(bytes.data() + NLMSG_ALIGN(link->nlmsg_len));
  addr->nlmsg_type = RTM_NEWADDR;
  addr->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg)) + RTA_SPACE(4);
  auto* ainfo = static_cast<ifaddrmsg*>(NLMSG_DATA(addr));
  ainfo->ifa_family = AF_INET;
  ainfo->ifa_index = 4242;
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<std::uint8_t*>(ainfo) + NLMSG_ALIGN(sizeof(ifaddrmsg)));
  attr->rta_type = IFA_ADDRESS;
  attr->rta_len = RTA_LENGTH(4);
  const std::uint8_t ip[4] = {10, 9, 9, 9};
  std::memcpy(RTA_DATA(attr), ip, 4);
  const std::size_t length = NLMSG_ALIGN(link->nlmsg_len) + addr->nlmsg_len;
  bool sent = false;
  testsupport::NetnsPair::run_in(net.a(), [&] {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = watch->port;
    sent = ::sendto(fd, bytes.data(), length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(length);
    ::close(fd);
  });
  ASSERT_TRUE(sent) << std::strerror(errno);
  ASSERT_TRUE(holds_within(kLinkWait, [&] {
    auto now = watch_socket_in(net.a());
    return now && now->queued == 0;
  })) << "the watch never read the forged messages";
  // Read and dropped: the watch would be settling a moment later had it believed them.
  EXPECT_FALSE(holds_within(200ms, [&] { return w.settling(); })) << "the forged news was taken";
  EXPECT_EQ(w.calls, 0);
  EXPECT_EQ(w.usable, 1) << "the forged news counted as a change of what this machine can use";

  // The kernel's own news is still heard.
  veth_up_in(net.a(), "p");
  ASSERT_TRUE(holds_within(kLinkWait, [&] { return w.settling(); }));
  w.clock.advance(WatchOnFakeClock::kSettle);
  EXPECT_TRUE(holds_within(kLinkWait, [&] { return w.calls == 1; }));
}

TEST(NetnsLinkWatch, ABurstOfNewsIsAnsweredOnceAfterTheSettle) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  without_ipv6_in(net.a());
  WatchOnFakeClock w(net.a());
  ASSERT_TRUE(holds_within(kLinkWait, [&] { return watch_socket_in(net.a()).has_value(); }));

  veth_up_in(net.a(), "p");
  ASSERT_TRUE(holds_within(kLinkWait, [&] { return w.settling() || w.calls > 0; }))
      << "the first news never reached the watch";
  ASSERT_EQ(w.calls, 0) << "answered at once, without waiting out the settle time";
  veth_up_in(net.a(), "q");
  veth_up_in(net.a(), "r");
  w.clock.advance(WatchOnFakeClock::kSettle - 1ms);
  EXPECT_EQ(w.calls, 0) << "answered before the settle time";
  w.clock.advance(1ms);
  ASSERT_TRUE(holds_within(kLinkWait, [&] { return w.calls == 1; }));

  // The rest of the burst was read with the first: nothing more to answer.
  ASSERT_TRUE(holds_within(kLinkWait, [&] {
    auto now = watch_socket_in(net.a());
    return now && now->queued == 0;
  }));
  EXPECT_FALSE(holds_within(200ms, [&] { return w.settling(); })) << "the burst was answered twice";
  EXPECT_EQ(w.calls, 1);
}

// A cable pulled and plugged back, with no address told meanwhile: each change of carrier
// has the addresses looked at again at once (an address gained while the cable was out is
// usable only now), however the settled call for a return runs.
TEST(NetnsLinkWatch, ACarrierLostOrRegainedIsNewsOfWhatTheMachineCanUse) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  without_ipv6_in(net.a());
  veth_up_in(net.a(), "c");
  WatchOnFakeClock w(net.a());
  ASSERT_TRUE(holds_within(kLinkWait, [&] { return watch_socket_in(net.a()).has_value() && w.usable == 1; }));

  // The far end down takes the near end's carrier: the near end stays up.
  ip_ok({"ip", "-n", net.a(), "link", "set", "cy", "down"});
  EXPECT_TRUE(holds_within(kLinkWait, [&] { return w.usable >= 2; })) << "the carrier's loss went unheard";
  const int out = w.usable;
  ip_ok({"ip", "-n", net.a(), "link", "set", "cy", "up"});
  EXPECT_TRUE(holds_within(kLinkWait, [&] { return w.usable > out; })) << "the carrier's return went unheard";
  EXPECT_EQ(w.calls, 0) << "the settled call came before its settle time";
}

namespace {

// What the machines on the far side of the veth pair hear: the announcements (responses
// carrying the service record among their answers) multicast on their link.
class FarSide {
 public:
  explicit FarSide(const std::string& ns) {
    testsupport::NetnsPair::run_in(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(5353);
      ip_mreqn group{};
      group.imr_multiaddr.s_addr = htonl(0xe00000fb);  // 224.0.0.251
      group.imr_ifindex = static_cast<int>(if_nametoindex("vb"));
      timeval tv{0, 20000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    });
  }
  ~FarSide() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  int announcements_within(std::chrono::steady_clock::duration limit, int enough) {
    return heard_within(limit, enough, [](const dns::Record& r) { return r.type == dns::type::SRV; });
  }
  // How many responses carrying an answer `wanted` takes arrive within `limit`, up to `enough`.
  int heard_within(std::chrono::steady_clock::duration limit, int enough,
                   const std::function<bool(const dns::Record&)>& wanted) {
    int heard = 0;
    std::array<std::uint8_t, 9000> buf{};
    for (auto until = std::chrono::steady_clock::now() + limit; heard < enough && std::chrono::steady_clock::now() < until;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto m = dns::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      heard += m.ok() && m->is_response() && std::any_of(m->answers.begin(), m->answers.end(), wanted);
    }
    return heard;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Discovery on a runtime whose worker lives in namespace `ns`, announcing every 100 ms; with
// `watched`, told of each link that comes back by a link watch, as the agent wires it.
struct Announcing {
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<mdns::MdnsDiscovery> d;

  Announcing(const std::string& ns, bool watched) {
    testsupport::NetnsPair::run_in(ns, [&] {
      rt = std::make_unique<runtime::Runtime>(1);
      mdns::ResponderOptions o;
      o.announce_interval = 100ms;
      auto made = mdns::MdnsDiscovery::create(rt->executor(), o);
      if (!made.ok()) return;
      d = std::move(*made);
      if (watched)
        runtime::spawn(rt->executor(), "link watch",
                       links::watch([d = d.get()] { d->links_changed(); }, *runtime::std_clock(), 50ms));
    });
  }
  ~Announcing() {
    d.reset();
    rt.reset();
  }
};

}  // namespace

// A link down and up again faster than the responder looks at the interfaces: the link watch
// has this node announced anew there, as the agent wires it.
TEST(NetnsLinkWatch, ALinkThatFlapsHasTheNodeAnnouncedAgain) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  FarSide far(net.b());
  ASSERT_TRUE(far.ok());
  Announcing a(net.a(), true);
  auto& d = a.d;
  ASSERT_TRUE(d);
  ASSERT_TRUE(holds_within(kLinkWait, [&] { return watch_socket_in(net.a()).has_value(); }));
  discovery::Beacon own{*fleet::NodeId::parse(std::string(64, 'a')), fleet::DisplayName("alpha"), true, "",
                        {boost::asio::ip::make_address("10.77.0.1")}, 34334};
  ASSERT_TRUE(d->advertise(own).ok());
  ASSERT_EQ(far.announcements_within(kLinkWait, 3), 3) << "the first announcements never arrived";

  ip_ok({"ip", "-n", net.a(), "link", "set", "va", "down"});
  std::this_thread::sleep_for(200ms);
  ip_ok({"ip", "-n", net.a(), "link", "set", "va", "up"});
  EXPECT_EQ(far.announcements_within(3s, 1), 1) << "the flap went unannounced";
}

// The cable out (the far end down), the machine's address changes: the goodbye for the old
// address reaches nobody then. Once the cable is back, the far side hears that goodbye said
// again, and the new address announced.
TEST(NetnsLinkWatch, AGoodbyeSaidWhileTheCableWasOutIsSaidAgainOnceItIsBack) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  FarSide far(net.b());
  ASSERT_TRUE(far.ok());
  Announcing a(net.a(), false);
  auto& d = a.d;
  ASSERT_TRUE(d);
  const auto old = boost::asio::ip::make_address("10.77.0.1"), now = boost::asio::ip::make_address("10.77.0.9");
  discovery::Beacon own{*fleet::NodeId::parse(std::string(64, 'a')), fleet::DisplayName("alpha"), true, "", {old},
                        34334};
  ASSERT_TRUE(d->advertise(own).ok());
  ASSERT_EQ(far.announcements_within(kLinkWait, 3), 3) << "the first announcements never arrived";

  auto carrying = [&](bool wanted) {
    return holds_within(kLinkWait, [&] {
      io::process::StdProcessRunner runner;
      auto shown = runner.run({"ip", "-n", net.a(), "link", "show", "va"});
      return shown && (shown->stdout.find("LOWER_UP") != std::string::npos) == wanted;
    });
  };
  ip_ok({"ip", "-n", net.b(), "link", "set", "vb", "down"});
  ASSERT_TRUE(carrying(false));
  own.addresses = {now};
  ASSERT_TRUE(d->advertise(own).ok());
  std::this_thread::sleep_for(500ms);  // the goodbye and the announcements go nowhere
  ip_ok({"ip", "-n", net.b(), "link", "set", "vb", "up"});
  ASSERT_TRUE(carrying(true));
  d->links_changed();  // as the link watch tells of the carrier's return
  auto a_record = [](boost::asio::ip::address at, bool goodbye) {
    return [v4 = at.to_v4().to_bytes(), goodbye](const dns::Record& r) {
      return r.type == dns::type::A && std::get_if<dns::V4>(&r.data) && *std::get_if<dns::V4>(&r.data) == v4 &&
             (r.ttl == 0) == goodbye;
    };
  };
  EXPECT_EQ(far.heard_within(3s, 1, a_record(old, true)), 1) << "the old address's goodbye was never heard";
  EXPECT_EQ(far.heard_within(3s, 1, a_record(now, false)), 1) << "the new address was never announced";
}
