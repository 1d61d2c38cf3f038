// The responder and browser on the loopback interface, each test on a port of its own so
// that parallel runs never hear each other.

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>

#include <array>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "agent/discovery/mdns.hpp"
#include "agent/runtime/runtime.hpp"
#include "waits.hpp"

namespace asio = boost::asio;
namespace dns = discovery::dns;
namespace mdns = discovery::mdns;
using asio::ip::make_address;
using asio::ip::udp;

namespace {

constexpr auto kWait = std::chrono::seconds(10);

std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  return s.local_endpoint().port();
}

mdns::ResponderOptions on_loopback(std::uint16_t port) {
  mdns::ResponderOptions o;
  o.port = port;
  o.interfaces = {"lo"};
  o.announce_interval = std::chrono::milliseconds(100);
  o.query_interval_max = std::chrono::milliseconds(400);
  o.tick = std::chrono::milliseconds(50);
  return o;
}

discovery::Beacon beacon_of(const char* hex_digit, const char* name) {
  std::string hex(64, hex_digit[0]);
  return discovery::Beacon{*fleet::NodeId::parse(hex), fleet::DisplayName(name), true, "GB10",
                           {make_address("10.20.30.40")}, 34334};
}

std::optional<discovery::Beacon> next_from(discovery::BeaconReceiver& rx, const fleet::NodeId& id) {
  return testsupport::next_from(rx, id, kWait);
}

// Each browse event into a channel the test reads; the browse ends when `events` goes.
struct Events {
  runtime::Broadcast<mdns::ServiceEvent>::Receiver rx;
  static std::pair<Events, mdns::EventSink> make() {
    auto tx = runtime::Broadcast<mdns::ServiceEvent>::make(256);
    Events e{tx.subscribe()};
    return {std::move(e), [tx](mdns::ServiceEvent ev) mutable { return tx.send(std::move(ev)); }};
  }
};

}  // namespace

TEST(MdnsDiscovery, AgentsOnOneLinkSeeEachOther) {
  auto port = free_udp_port();
  runtime::Runtime rt(2);
  auto a = mdns::MdnsDiscovery::create(rt.executor(), on_loopback(port));
  ASSERT_TRUE(a.ok()) << a.error().alternate();
  auto b = mdns::MdnsDiscovery::create(rt.executor(), on_loopback(port));
  ASSERT_TRUE(b.ok()) << b.error().alternate();

  auto seen_by_b = (*b)->browse({});
  ASSERT_TRUE(seen_by_b.ok());
  auto ba = beacon_of("a", "alpha");
  ASSERT_TRUE((*a)->advertise(ba).ok());
  ASSERT_TRUE((*a)->advertise(ba).ok());  // twice: one stored name
  EXPECT_EQ((*a)->registered(), "corvane-aaaaaaaaaaaaaaaa._corvanectl._tcp.local.");
  auto got = next_from(*seen_by_b, ba.id);
  ASSERT_TRUE(got) << "b never saw a";
  // Heard from its sender (whichever address of lo it sends from), for as long as its records
  // hold; the rest as announced.
  EXPECT_TRUE(got->source.has_value());
  EXPECT_GT(got->lifetime.count(), 0);
  EXPECT_LE(got->lifetime, discovery::kLongestLife);
  got->source.reset();
  got->lifetime = ba.lifetime;
  EXPECT_EQ(*got, ba);

  // A browse started later still finds it (by asking), and b's own advertisement too.
  auto bb = beacon_of("b", "beta");
  ASSERT_TRUE((*b)->advertise(bb).ok());
  auto seen_by_a = (*a)->browse({});
  ASSERT_TRUE(seen_by_a.ok());
  EXPECT_TRUE(next_from(*seen_by_a, bb.id));

  ASSERT_TRUE((*a)->withdraw().ok());
  EXPECT_EQ((*a)->registered(), std::nullopt);
  EXPECT_TRUE((*a)->withdraw().ok());  // nothing left: nothing to do
}

TEST(MdnsResponder, WithdrawalReachesBrowsersAndLegacyQueriesGetUnicastAnswers) {
  auto port = free_udp_port();
  runtime::Runtime rt(2);
  auto responder = mdns::Responder::start(rt.executor(), on_loopback(port));
  ASSERT_TRUE(responder.ok()) << responder.error().alternate();

  auto service = mdns::build_service("corvane-cccccccccccccccc", discovery::kServiceType,
                                     "corvane-cccccccccccccccc.local.", 4242, {make_address("10.1.2.3")},
                                     beacon_of("c", "gamma").txt_properties());
  ASSERT_TRUE(service.ok());
  auto [events, sink] = Events::make();
  (*responder)->browse(service->type, std::move(sink));
  (*responder)->publish(*service);
  auto first = testsupport::next_within(events.rx, kWait);
  ASSERT_TRUE(first && first->value && std::holds_alternative<mdns::Resolved>(*first->value));

  // An ordinary resolver asks from a port of its own and is answered there.
  asio::io_context client_io;
  udp::socket client(client_io, udp::endpoint(make_address("127.0.0.1"), 0));
  dns::Message q;
  q.id = 4321;
  q.questions.push_back({service->instance, dns::type::SRV});
  auto bytes = dns::encode(q);
  ASSERT_TRUE(bytes.ok());
  client.send_to(asio::buffer(*bytes), udp::endpoint(make_address("127.0.0.1"), port));
  std::array<std::uint8_t, 9000> buf{};
  udp::endpoint from;
  // A bounded wait: the socket gives up after kWait.
  timeval tv{static_cast<time_t>(kWait.count()), 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  std::size_t n = client.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto reply = dns::decode(std::span<const std::uint8_t>(buf.data(), n));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->id, 4321);
  ASSERT_FALSE(reply->answers.empty());
  EXPECT_EQ(std::get<dns::Srv>(reply->answers[0].data).port, 4242);
  EXPECT_LE(reply->answers[0].ttl, mdns::kLegacyTtl);

  // Garbage on the port is dropped; the responder keeps answering.
  client.send_to(asio::buffer(std::string("\x00\x01\x00\x00\xff\xff\xff\xff\xc0\x0c", 10)),
                 udp::endpoint(make_address("127.0.0.1"), port));

  (*responder)->unpublish(service->instance);
  bool removed = false;
  for (auto until = std::chrono::steady_clock::now() + kWait; !removed && std::chrono::steady_clock::now() < until;)
    if (auto e = testsupport::next_within(events.rx, std::chrono::milliseconds(200));
        e && e->value && std::holds_alternative<mdns::Removed>(*e->value))
      removed = true;
  EXPECT_TRUE(removed);

  (*responder)->stop();
  // The stream ends with the responder: whatever is left, then the end.
  std::optional<runtime::Received<mdns::ServiceEvent>> last;
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;)
    if ((last = testsupport::next_within(events.rx, kWait)) && !last->value) break;
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->value);
}

namespace {

// Another responder on the link, as far as ours can tell: it multicasts announcements from
// the mDNS port on loopback. Beside it ordinary resolvers, whose answered question shows
// that our responder has handled everything multicast before it.
class Flooder {
 public:
  explicit Flooder(std::uint16_t port) : port_(port), announcer_(io_) {
    announcer_.open(udp::v4());
    int on = 1;
    setsockopt(announcer_.native_handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(announcer_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    announcer_.bind(udp::endpoint(udp::v4(), port));
    via_loopback(announcer_);
  }

  // The beacon's own instance, or one of another name claiming the same node and host.
  void announce(const discovery::Beacon& b, const std::string& label = {}) {
    auto service = mdns::build_service(label.empty() ? discovery::instance_name(b.id) : label, discovery::kServiceType,
                                       discovery::host_name(b.id), b.port, b.addresses, b.txt_properties());
    ASSERT_TRUE(service.ok());
    send(announcer_, mdns::announcement(*service, false));
  }

  // A multicast question from the mDNS port, as another responder's browser asks.
  void ask(const dns::Name& name, std::uint16_t type) {
    dns::Message q;
    q.questions.push_back({name, type});
    send(announcer_, q);
  }

  // The responses heard on the group within `limit` (the flooder's own included).
  int responses_within(std::chrono::milliseconds limit) {
    int heard = 0;
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{announcer_.native_handle(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return heard;
      std::array<std::uint8_t, 9000> buf{};
      const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      auto m = dns::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      heard += m.ok() && m->is_response();
    }
  }

  // Asks for the service record of `instance` and waits for the answer. Each time from an
  // address of loopback's own that has not asked before, as a resolver the responder has not
  // answered within the second; asked again a little later while its answers for the second
  // are spent.
  bool answered(const dns::Name& instance) {
    udp::socket asker(io_, udp::endpoint(asio::ip::address_v4(0x7f000002u + ++resolvers_), 0));
    via_loopback(asker);
    timeval tv{0, 250000};
    setsockopt(asker.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::uint16_t first = asked_ + 1;
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      dns::Message q;
      q.id = ++asked_;
      q.questions.push_back({instance, dns::type::SRV});
      send(asker, q);
      for (;;) {
        std::array<std::uint8_t, 9000> buf{};
        udp::endpoint from;
        boost::system::error_code ec;
        std::size_t n = asker.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        auto reply = dns::decode(std::span<const std::uint8_t>(buf.data(), n));
        if (reply.ok() && reply->id >= first && reply->id <= asked_) return true;
      }
    }
    return false;
  }

 private:
  static void via_loopback(udp::socket& s) {
    int on = 1;
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    setsockopt(s.native_handle(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  }

  void send(udp::socket& s, const dns::Message& m) {
    auto bytes = dns::encode(m);
    ASSERT_TRUE(bytes.ok());
    s.send_to(asio::buffer(*bytes), udp::endpoint(make_address("224.0.0.251"), port_));
  }

  std::uint16_t port_;
  asio::io_context io_;
  udp::socket announcer_;
  std::uint16_t asked_ = 0;
  std::uint32_t resolvers_ = 0;
};

discovery::Beacon numbered(int n) {
  return discovery::Beacon{*fleet::NodeId::parse(fmt::format("{:064x}", n + 1)), fleet::DisplayName(fmt::format("n{}", n)),
                           false, "", {make_address("10.9.0.1")}, 34334};
}

}  // namespace

TEST(MdnsDiscovery, AFloodOfStrangersLosesItsOldestButNoPinnedBeaconAndLaterBeaconsStillArrive) {
  auto port = free_udp_port();
  runtime::Runtime rt(2);
  auto made = mdns::MdnsDiscovery::create(rt.executor(), on_loopback(port));
  ASSERT_TRUE(made.ok()) << made.error().alternate();
  auto& d = **made;
  auto own = beacon_of("e", "echo");
  ASSERT_TRUE(d.advertise(own).ok());  // what the resolver asks about
  auto own_instance = dns::Name::parse(*d.registered());
  auto pinned = beacon_of("c", "charlie");
  auto seen = d.browse(discovery::kBeaconRoom, [id = pinned.id](const fleet::NodeId& n) { return n == id; });

  // Three times what the channel holds, a pinned agent early among them and after it more
  // instances than its lane holds claiming it from elsewhere, nobody reading meanwhile; in
  // batches the socket's buffer takes whole, each waited for.
  Flooder flood(port);
  constexpr int kFlood = 3 * static_cast<int>(discovery::kBeaconRoom);
  auto forged = pinned;
  forged.port = 1;
  for (int n = 0; n < kFlood; n += 32) {
    for (int i = n; i < n + 32; ++i) flood.announce(numbered(i));
    if (n == 64) flood.announce(pinned);
    if (n == 96)
      for (std::size_t i = 0; i < 2 * discovery::kPinnedRoom; ++i) flood.announce(forged, fmt::format("forged-{}", i));
    ASSERT_TRUE(flood.answered(own_instance)) << "the responder stopped answering during the flood";
  }

  // What is queued of the strangers is at most the channel's room: the newest beacons, the
  // loss counted. The pinned agent's is there too; the instances claiming it are strangers.
  std::size_t held = 0;
  std::uint64_t lost = 0;
  bool newest = false, found = false;
  while (auto got = seen.try_recv()) {
    lost += got->skipped;
    if (got->value->id == pinned.id && got->value->port == pinned.port) {
      found = true;
      continue;
    }
    ++held;
    newest = newest || got->value->id == numbered(kFlood - 1).id;
  }
  EXPECT_TRUE(found) << "the strangers' beacons pushed out the pinned agent's";
  EXPECT_EQ(held, discovery::kBeaconRoom);
  EXPECT_GE(held + lost, static_cast<std::size_t>(kFlood) + 2 * discovery::kPinnedRoom);
  EXPECT_TRUE(newest) << "the newest beacon of the flood was dropped";

  // A beacon after the flood still comes through.
  flood.announce(numbered(kFlood));
  auto late = next_from(seen, numbered(kFlood).id);
  ASSERT_TRUE(late) << "a beacon after the flood never arrived";
  EXPECT_EQ(late->name.str(), fmt::format("n{}", kFlood));
}

// One pinned node's instance announced over and over (anyone on the link can claim its name)
// takes its lane once a second; the rest goes the strangers' way, and another pinned node's
// beacon keeps its place.
TEST(MdnsDiscovery, OnePinnedInstanceRepeatedDoesNotCrowdAnotherOutOfThePinnedLane) {
  auto port = free_udp_port();
  runtime::Runtime rt(2);
  auto made = mdns::MdnsDiscovery::create(rt.executor(), on_loopback(port));
  ASSERT_TRUE(made.ok()) << made.error().alternate();
  auto& d = **made;
  ASSERT_TRUE(d.advertise(beacon_of("e", "echo")).ok());
  auto own_instance = dns::Name::parse(*d.registered());
  auto c = beacon_of("c", "charlie"), f = beacon_of("f", "foxtrot");
  auto seen = d.browse(discovery::kBeaconRoom, [&](const fleet::NodeId& n) { return n == c.id || n == f.id; });

  Flooder flood(port);
  flood.announce(f);
  ASSERT_TRUE(flood.answered(own_instance));
  // Each on another port: a repeat heard unchanged would be told only once a second.
  for (std::size_t i = 0; i < 3 * discovery::kPinnedRoom; ++i) {
    auto moved = c;
    moved.port = static_cast<std::uint16_t>(40000 + i);
    flood.announce(moved);
  }
  ASSERT_TRUE(flood.answered(own_instance));

  bool found = false;
  std::size_t repeats = 0;
  std::uint64_t lost = 0;
  while (auto got = seen.try_recv()) {
    lost += got->skipped;
    found = found || got->value->id == f.id;
    repeats += got->value->id == c.id;
  }
  EXPECT_TRUE(found) << "another pinned node's beacon was pushed out";
  EXPECT_EQ(repeats, 3 * discovery::kPinnedRoom) << "the repeats lost " << lost;
}

// Multicast queries as fast as they come: this node's records go out once a second on the
// link at most, announcements included.
TEST(MdnsResponder, AFloodOfQueriesIsAnsweredOnceASecond) {
  auto port = free_udp_port();
  runtime::Runtime rt(2);
  auto responder = mdns::Responder::start(rt.executor(), on_loopback(port));
  ASSERT_TRUE(responder.ok()) << responder.error().alternate();
  Flooder flood(port);
  auto service = mdns::build_service("corvane-cccccccccccccccc", discovery::kServiceType,
                                     "corvane-cccccccccccccccc.local.", 4242, {make_address("10.1.2.3")},
                                     beacon_of("c", "gamma").txt_properties());
  ASSERT_TRUE(service.ok());
  (*responder)->publish(*service);
  // Its three announcements, 100 ms apart.
  int announced = 0;
  for (auto until = std::chrono::steady_clock::now() + kWait; announced < 3 && std::chrono::steady_clock::now() < until;)
    announced += flood.responses_within(std::chrono::milliseconds(20));
  ASSERT_EQ(announced, 3);

  // A question every 20 ms or so for a second and a half: the records went out with the
  // last announcement, so the first answer comes a second after it, and none after that.
  int answers = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
       std::chrono::steady_clock::now() < until;) {
    flood.ask(service->type, dns::type::PTR);
    answers += flood.responses_within(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answers, 1);
  (*responder)->stop();
}

// A machine that moved: its service published anew names the new address, and a browser that
// heard the old one a moment ago drops it at once (a goodbye), rather than holding both until
// the old one's lifetime runs out. A responder with no interface to carry mDNS yet still starts.
TEST(MdnsResponder, AServicePublishedAnewWithdrawsTheAddressItLostAtOnce) {
  auto port = free_udp_port();
  runtime::Runtime rt(2);
  auto responder = mdns::Responder::start(rt.executor(), on_loopback(port));
  ASSERT_TRUE(responder.ok()) << responder.error().alternate();
  EXPECT_FALSE((*responder)->waiting_for_network());
  auto at = [](const char* ip) {
    auto s = mdns::build_service("corvane-dddddddddddddddd", discovery::kServiceType, "corvane-dddddddddddddddd.local.",
                                 4242, {make_address(ip)}, beacon_of("d", "delta").txt_properties());
    EXPECT_TRUE(s.ok());
    return *s;
  };
  auto [events, sink] = Events::make();
  (*responder)->browse(at("10.1.2.3").type, std::move(sink));
  (*responder)->publish(at("10.1.2.3"));
  auto addresses_of = [](const std::optional<runtime::Received<mdns::ServiceEvent>>& e) {
    const auto* r = e && e->value ? std::get_if<mdns::Resolved>(&*e->value) : nullptr;
    return r ? std::optional(r->addresses) : std::nullopt;
  };
  auto first = addresses_of(testsupport::next_within(events.rx, kWait));
  ASSERT_EQ(first, (std::optional<std::vector<boost::asio::ip::address>>{{make_address("10.1.2.3")}}));

  (*responder)->publish(at("10.1.2.33"));
  std::optional<std::vector<boost::asio::ip::address>> resolved;
  for (auto until = std::chrono::steady_clock::now() + kWait;
       resolved != std::vector{make_address("10.1.2.33")} && std::chrono::steady_clock::now() < until;) {
    auto e = testsupport::next_within(events.rx, std::chrono::milliseconds(200));
    if (auto got = addresses_of(e)) {
      resolved = got;
      EXPECT_EQ(std::count(got->begin(), got->end(), make_address("10.1.2.3")), 0) << "the old address is still held";
    }
  }
  EXPECT_EQ(resolved, (std::optional<std::vector<boost::asio::ip::address>>{{make_address("10.1.2.33")}}));
  (*responder)->stop();

  auto o = on_loopback(free_udp_port());
  o.interfaces = {"cvnone0"};
  auto waiting = mdns::Responder::start(rt.executor(), o);
  ASSERT_TRUE(waiting.ok()) << waiting.error().alternate();
  EXPECT_TRUE((*waiting)->waiting_for_network());
  (*waiting)->stop();
}
