#include "agent/discovery/mdns/responder.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "agent/discovery/mdns/pacing.hpp"
#include "base/fd.hpp"
#include "core/io/fs.hpp"

namespace discovery::mdns {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

constexpr std::chrono::seconds kRescan{5};
// Datagrams read in one turn: a flood then shares the runtime's workers with everything
// else instead of holding one for as long as it lasts.
constexpr int kDrainTurn = 128;
// While packets keep coming, the socket is read at most once per pause, and nothing wakes for
// it in between: a flood is read in batches, its cost the reading rather than a wake for every
// packet. A packet after a quiet spell is read at once. Up to a turn is read a pause (12,800
// packets a second); what a flood sends beyond that the kernel drops, as for any full socket.
constexpr std::chrono::milliseconds kGather{10};

// An IPv4 socket address; the address in host order.
sockaddr_in v4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(address);
  return at;
}

struct Iface {
  std::string name;
  unsigned index = 0;
  // The interface's IPv4 subnets: unicast is taken from, and sent to, senders on them only.
  std::vector<Subnet> subnets;
  bool carrying = false;
};

std::vector<Iface> usable_interfaces(const std::vector<std::string>& wanted) {
  std::vector<Iface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    std::string name = a->ifa_name;
    // Carrier is not required: a link that is still coming up gets the repeats.
    bool chosen = wanted.empty() ? (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_MULTICAST) &&
                                       !(a->ifa_flags & IFF_LOOPBACK)
                                 : std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    if (!chosen) continue;
    unsigned index = if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Iface& i) { return i.index == index; });
    if (it == out.end()) it = out.insert(out.end(), Iface{name, index, {}, (a->ifa_flags & IFF_RUNNING) != 0});
    std::uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    std::uint32_t mask = a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET
                             ? ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr)
                             : 0xffffffffu;
    it->subnets.emplace_back(addr, mask);
  }
  freeifaddrs(list);
  return out;
}

class AsioResponder final : public Responder, public std::enable_shared_from_this<AsioResponder> {
 public:
  AsioResponder(const runtime::Executor& ex, ResponderOptions options)
      : strand_(asio::make_strand(ex)), ready_(strand_), timer_(strand_), gather_(strand_), options_(std::move(options)) {}

  // The socket is not the runtime's: its reactor would wake for every datagram that arrives,
  // read or not. It sits alone in a readiness set of its own, armed for one wake at a time,
  // and the runtime waits on that set.
  base::Status open() {
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket_.get() < 0) return base::fail(io::fs::os_error(errno).context("opening a UDP socket"));
    int on = 1;
    int fd = socket_.get();
    // Other responders on this machine share the port; each gets every multicast packet.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    int ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    const sockaddr_in at = v4(INADDR_ANY, options_.port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      return base::fail(io::fs::os_error(errno).context(fmt::format("binding UDP port {}", options_.port)));
    base::Fd set(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};  // disarmed until the first wait is in place
    ev.events = EPOLLONESHOT;
    if (set.get() < 0 || ::epoll_ctl(set.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
      return base::fail(io::fs::os_error(errno).context("watching the UDP socket"));
    boost::system::error_code ec;
    ready_.assign(set.get(), ec);
    if (ec) return base::fail(io::fs::os_error(ec.value()).context("watching the UDP socket"));
    set.release();
    // A machine with no network yet (a service started before its lease) is looked at
    // again every few seconds and whenever a link comes back: each interface is taken up
    // as it becomes usable.
    rescan();
    waiting_ = ifaces_.empty();
    return {};
  }

  bool waiting_for_network() const override { return waiting_; }

  // Joins the group on interfaces that came up since the last look and forgets those gone.
  // An interface that came up, got its carrier back or gained an address has this node's
  // services announced again, as mDNS asks: the machines on that link may have missed them.
  // With `told`, the system said a link came back, which a look every few seconds can miss
  // (a link down and up again in between looks as it did): announced again whatever is seen.
  void rescan(bool told = false) {
    std::vector<Iface> now;
    bool news = false, carries_again = false;
    for (const Iface& i : usable_interfaces(options_.interfaces)) {
      auto was = std::find_if(ifaces_.begin(), ifaces_.end(), [&](const Iface& k) { return k.index == i.index; });
      bool known = was != ifaces_.end();
      carries_again = carries_again || (i.carrying && (!known || !was->carrying));
      news = news || !known || (i.carrying && !was->carrying) ||
             std::any_of(i.subnets.begin(), i.subnets.end(), [&](const auto& s) {
               return std::find(was->subnets.begin(), was->subnets.end(), s) == was->subnets.end();
             });
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(kGroup.to_uint());
      m.imr_ifindex = static_cast<int>(i.index);
      if (known || setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ||
          errno == EADDRINUSE)
        now.push_back(i);
    }
    ifaces_ = std::move(now);
    last_scan_ = Clock::now();
    std::vector<unsigned> live;
    for (const Iface& i : ifaces_) live.push_back(i.index);
    std::sort(live.begin(), live.end());
    pacing_.keep_only(live);
    unicast_.keep_only(live);
    if (carries_again && !unheard_.empty()) {
      if (auto again = still_gone(unheard_, services_)) multicast(*again);
      if (all_carrying()) unheard_.clear();
    }
    if (!news && !told) return;
    for (const Service& s : services_) {
      std::erase_if(announcing_, [&](const Announcing& a) { return a.instance == s.instance; });
      announcing_.push_back({s.instance, 3, last_scan_});
    }
    // What a browse asked while the link was away (or before there was one) went nowhere,
    // and its pause has grown meanwhile: it asks again at once.
    for (auto& b : browses_) {
      b->next_query = last_scan_;
      b->interval = std::chrono::milliseconds(1000);
    }
  }

  void launch() {
    asio::post(strand_, [self = shared_from_this()] {
      self->receive();
      self->tick();
    });
  }

  void publish(Service service) override {
    asio::post(strand_, [self = shared_from_this(), s = std::move(service)]() mutable {
      if (self->stopped_) return;
      auto& list = self->services_;
      // A service published anew names the addresses the machine has now: an interface it
      // gained since the last look is joined first, so that the announcement goes there too,
      // and the records it no longer has are withdrawn at once, so that no cache keeps
      // sending askers to an address that is gone.
      self->rescan();
      if (auto was = std::find_if(list.begin(), list.end(), [&](const Service& o) { return o.instance == s.instance; });
          was != list.end())
        if (auto gone = withdrawn(*was, s)) self->say_goodbye(*gone);
      std::erase_if(list, [&](const Service& o) { return o.instance == s.instance; });
      std::erase_if(self->announcing_, [&](const Announcing& a) { return a.instance == s.instance; });
      self->announcing_.push_back({s.instance, 3, Clock::now()});
      list.push_back(std::move(s));
      self->pacing_.clear();
      self->unicast_.clear();
      self->announce_due();
    });
  }

  void unpublish(dns::Name instance) override {
    asio::post(strand_, [self = shared_from_this(), n = std::move(instance)] {
      auto& list = self->services_;
      auto it = std::find_if(list.begin(), list.end(), [&](const Service& s) { return s.instance == n; });
      if (it == list.end()) return;
      self->say_goodbye(announcement(*it, true));
      std::erase_if(self->announcing_, [&](const Announcing& a) { return a.instance == n; });
      list.erase(it);
      self->pacing_.clear();
      self->unicast_.clear();
    });
  }

  void browse(dns::Name type, EventSink sink, Favoured favoured) override {
    asio::post(strand_, [self = shared_from_this(), type = std::move(type), sink = std::move(sink),
                         favoured = std::move(favoured)]() mutable {
      if (self->stopped_) return;
      self->browses_.push_back(std::make_unique<Browse>(Browse{BrowseCache(std::move(type), std::move(favoured)),
                                                               std::move(sink), Clock::now(),
                                                               std::chrono::milliseconds(1000), {}}));
      self->query_due();
    });
  }

  void links_changed() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->stopped_) return;
      self->rescan(true);
      self->announce_due();
    });
  }

  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ec;
      self->ready_.close(ec);
      self->socket_.reset();
      self->timer_.cancel();
      self->gather_.cancel();
      self->browses_.clear();
      self->services_.clear();
      self->unheard_.clear();
      self->announcing_.clear();
    });
  }

 private:
  struct Announcing {
    dns::Name instance;
    int left = 0;
    Clock::time_point next;
  };
  struct Browse {
    BrowseCache cache;
    EventSink events;
    Clock::time_point next_query;
    std::chrono::milliseconds interval;
    Clock::time_point last_followup;
    bool listened = true;  // until the sink turns an event away
  };

  // The wait is in place before the socket is armed, so that no wake can come before it.
  void receive() {
    ready_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        if (ec || self->stopped_) return;
                        // Taking the wake disarms the socket: what arrives now wakes nobody.
                        epoll_event taken;
                        ::epoll_wait(self->ready_.native_handle(), &taken, 1, 0);
                        if (Clock::now() - self->last_read_ >= kGather) return self->read();
                        self->gather_.expires_at(self->last_read_ + kGather);
                        self->gather_.async_wait([self](const boost::system::error_code& ec) {
                          if (!ec && !self->stopped_) self->read();
                        });
                      });
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    // A socket with datagrams still waiting (the turn ran out) wakes the wait at once.
    ::epoll_ctl(ready_.native_handle(), EPOLL_CTL_MOD, socket_.get(), &ev);
  }

  void read() {
    last_read_ = Clock::now();
    drain();
    receive();
  }

  // Reads the waiting datagrams, one turn's worth, with the interface each came in on.
  void drain() {
    for (int turn = 0; turn < kDrainTurn; ++turn) {
      std::uint8_t buf[dns::kMaxPacket + 1];
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(socket_.get(), &msg, MSG_DONTWAIT);
      if (n < 0) return;  // drained, or an error the next wait reports again
      if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
      unsigned index = 0;
      std::uint32_t destination = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<unsigned>(info.ipi_ifindex);
          destination = ntohl(info.ipi_addr.s_addr);
        }
      auto in = std::find_if(ifaces_.begin(), ifaces_.end(), [&](const Iface& i) { return i.index == index; });
      if (in == ifaces_.end()) continue;
      std::uint32_t sender = ntohl(from.sin_addr.s_addr);
      // The group is never routed; a unicast packet could come from anywhere, and only a
      // sender on this link may ask us anything (or it could use us to reflect traffic).
      if (destination != kGroup.to_uint() && !on_link(in->subnets, sender)) continue;
      udp::endpoint source(asio::ip::address_v4(sender), ntohs(from.sin_port));
      handle(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), *in, source);
    }
  }

  void handle(std::span<const std::uint8_t> packet, const Iface& in, const udp::endpoint& source) {
    // What would be thrown away after reading is not read: responses while nothing is
    // browsed or from a port other than the mDNS port, queries while nothing is published,
    // and queries whose answer could go nowhere (a legacy asker's, from off the link).
    if (packet.size() < 4) return;
    const bool response = (packet[2] & (dns::kFlagResponse >> 8)) != 0;
    const bool legacy = source.port() != options_.port;
    const std::uint32_t from = source.address().to_v4().to_uint();
    const bool near = on_link(in.subnets, from);
    if (response ? browses_.empty() || legacy : services_.empty() || route(legacy, false, near) == Route::none) return;
    const auto now = Clock::now();
    if (response && repeats_.repeated(from, packet, now)) return;
    auto msg = dns::decode(packet);
    if (!msg) return;  // broken or hostile: dropped
    if (!msg->is_response()) return respond(*msg, in, source, legacy, near, now);
    for (auto& b : browses_) deliver(*b, b->cache.feed(*msg, now, source.address()));
    for (auto& b : browses_) followup(*b, now);
    prune();
  }

  // A query arriving by multicast may carry any source address at all, and one arriving by
  // unicast any source on the link: an answer sent to that address goes where the sender
  // chose, so it goes only to the link and no oftener than the link itself would hear it.
  void respond(const dns::Message& query, const Iface& in, const udp::endpoint& source, bool legacy, bool near,
               Clock::time_point now) {
    const bool asked = std::any_of(query.questions.begin(), query.questions.end(),
                                   [](const dns::Question& q) { return q.unicast_response; });
    const Route how = route(legacy, asked, near);
    if (how == Route::none) return;
    auto reply = answer(query, services_, legacy);
    if (!reply) return;
    if (how == Route::unicast) {
      auto verdict = unicast_.admit(in.index, source.address().to_v4().to_uint(), *reply, now);
      if (verdict == UnicastPacing::Verdict::send) return send_to(*reply, source);
      // Held: it had all of it within the second. Spent: too many asked this second, and the
      // link hears the answer once for all of them, except a legacy asker, who listens at its
      // own port only.
      if (verdict == UnicastPacing::Verdict::held || legacy) return;
    }
    if (pacing_.admit(in.index, *reply, now)) send_on(*reply, in);
  }

  void deliver(Browse& b, std::vector<ServiceEvent> events) {
    for (ServiceEvent& e : events)
      if (b.listened) b.listened = b.events(std::move(e));
  }

  // Asks at once for what a half-resolved instance lacks, at most twice a second. A packet
  // that left nothing half-resolved costs no look at the cache.
  void followup(Browse& b, Clock::time_point now) {
    if (!b.cache.lacking() || now - b.last_followup < std::chrono::milliseconds(500)) return;
    auto q = b.cache.query(false);
    b.cache.asked();
    if (q.questions.empty()) return;
    b.last_followup = now;
    multicast(q);
  }

  void prune() {
    std::erase_if(browses_, [](const std::unique_ptr<Browse>& b) { return !b->listened; });
  }

  void tick() {
    timer_.expires_after(options_.tick);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_) return;
      if (Clock::now() - self->last_scan_ >= kRescan) self->rescan();
      self->announce_due();
      self->query_due();
      auto now = Clock::now();
      for (auto& b : self->browses_) self->deliver(*b, b->cache.expire(now));
      self->prune();
      self->tick();
    });
  }

  void announce_due() {
    auto now = Clock::now();
    for (Announcing& a : announcing_) {
      if (a.next > now) continue;
      auto s = std::find_if(services_.begin(), services_.end(), [&](const Service& x) { return x.instance == a.instance; });
      if (s != services_.end()) multicast(announcement(*s, false));
      --a.left;
      a.next = now + options_.announce_interval;
    }
    std::erase_if(announcing_, [](const Announcing& a) { return a.left <= 0; });
  }

  void query_due() {
    auto now = Clock::now();
    for (auto& b : browses_) {
      if (b->next_query > now) continue;
      multicast(b->cache.query(true));
      b->next_query = now + b->interval;
      b->interval = std::min(b->interval * 2, options_.query_interval_max);
    }
  }

  bool all_carrying() const {
    return std::all_of(ifaces_.begin(), ifaces_.end(), [](const Iface& i) { return i.carrying; });
  }

  // A goodbye said on an interface without carrier reaches nobody, and the caches beyond it
  // would keep sending askers to a withdrawn address: it is kept to be said again once the
  // interface carries (`rescan`).
  void say_goodbye(const dns::Message& goodbye) {
    multicast(goodbye);
    if (all_carrying()) return;
    unheard_.insert(unheard_.end(), goodbye.answers.begin(), goodbye.answers.end());
    if (unheard_.size() > kMaxUnheard)
      unheard_.erase(unheard_.begin(), unheard_.end() - static_cast<std::ptrdiff_t>(kMaxUnheard));
  }

  void multicast(const dns::Message& m) {
    const auto now = Clock::now();
    for (const Iface& i : ifaces_) {
      send_on(m, i);
      if (m.is_response()) pacing_.sent(i.index, m, now);
    }
  }

  void send_on(const dns::Message& m, const Iface& i) {
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(i.index);
    setsockopt(socket_.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    send_to(m, udp::endpoint(kGroup, options_.port));
  }

  void send_to(const dns::Message& m, const udp::endpoint& to) {
    auto bytes = dns::encode(m);
    if (!bytes) return;
    const sockaddr_in at = v4(to.address().to_v4().to_uint(), to.port());
    // A lost datagram is mDNS's everyday weather: the next query or announcement repairs it.
    ::sendto(socket_.get(), bytes->data(), bytes->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  }

  asio::strand<runtime::Executor> strand_;
  base::Fd socket_;
  // The readiness set holding the socket, the runtime's to wait on.
  asio::posix::stream_descriptor ready_;
  asio::steady_timer timer_;
  asio::steady_timer gather_;
  ResponderOptions options_;
  std::vector<Iface> ifaces_;
  std::vector<Service> services_;
  std::vector<Announcing> announcing_;
  // Goodbyes not yet heard where a link had no carrier; the newest kept.
  static constexpr std::size_t kMaxUnheard = 64;
  std::vector<dns::Record> unheard_;
  std::vector<std::unique_ptr<Browse>> browses_;
  MulticastPacing pacing_;
  UnicastPacing unicast_;
  RepeatFilter repeats_;
  Clock::time_point last_scan_;
  Clock::time_point last_read_;
  bool stopped_ = false;
  bool waiting_ = false;  // no interface could carry mDNS at the start
};

}  // namespace

base::Result<std::shared_ptr<Responder>> Responder::start(const runtime::Executor& ex, ResponderOptions options) {
  auto r = std::make_shared<AsioResponder>(ex, std::move(options));
  BASE_TRY(r->open());
  r->launch();
  return std::shared_ptr<Responder>(r);
}

}  // namespace discovery::mdns
