// The responder and browser on the loopback interface, each test on a port of its own so
// that parallel runs never hear each other.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "agent/discovery/mdns.hpp"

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

discovery::Beacon beacon(const char* hex_digit, const char* name) {
  std::string hex(64, hex_digit[0]);
  return discovery::Beacon{*fleet::NodeId::parse(hex), fleet::DisplayName(name), true, "GB10",
                           {make_address("10.20.30.40")}, 34334};
}

// The next beacon from `rx` with `id`, passing over others (our own, say), within kWait.
std::optional<discovery::Beacon> next_from(discovery::BeaconReceiver& rx, const fleet::NodeId& id) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    auto b = rx.recv_for(until - std::chrono::steady_clock::now());
    if (b && b->id == id) return b;
  }
  return std::nullopt;
}

}  // namespace

TEST(MdnsDiscovery, AgentsOnOneLinkSeeEachOther) {
  auto port = free_udp_port();
  auto a = mdns::MdnsDiscovery::create(on_loopback(port));
  ASSERT_TRUE(a.ok()) << a.error().alternate();
  auto b = mdns::MdnsDiscovery::create(on_loopback(port));
  ASSERT_TRUE(b.ok()) << b.error().alternate();

  auto seen_by_b = (*b)->browse();
  ASSERT_TRUE(seen_by_b.ok());
  auto ba = beacon("a", "alpha");
  ASSERT_TRUE((*a)->advertise(ba).ok());
  ASSERT_TRUE((*a)->advertise(ba).ok());  // twice: one stored name
  EXPECT_EQ((*a)->registered(), "corvane-aaaaaaaaaaaaaaaa._corvanectl._tcp.local.");
  auto got = next_from(*seen_by_b, ba.id);
  ASSERT_TRUE(got) << "b never saw a";
  EXPECT_EQ(*got, ba);

  // A browse started later still finds it (by asking), and b's own advertisement too.
  auto bb = beacon("b", "beta");
  ASSERT_TRUE((*b)->advertise(bb).ok());
  auto seen_by_a = (*a)->browse();
  ASSERT_TRUE(seen_by_a.ok());
  EXPECT_TRUE(next_from(*seen_by_a, bb.id));

  ASSERT_TRUE((*a)->withdraw().ok());
  EXPECT_EQ((*a)->registered(), std::nullopt);
  EXPECT_TRUE((*a)->withdraw().ok());  // nothing left: nothing to do
}

TEST(MdnsResponder, WithdrawalReachesBrowsersAndLegacyQueriesGetUnicastAnswers) {
  auto port = free_udp_port();
  asio::io_context io;
  auto responder = mdns::Responder::start(io, on_loopback(port));
  ASSERT_TRUE(responder.ok()) << responder.error().alternate();
  std::thread runner([&] { io.run(); });

  auto service = mdns::build_service("corvane-cccccccccccccccc", discovery::kServiceType,
                                     "corvane-cccccccccccccccc.local.", 4242, {make_address("10.1.2.3")},
                                     beacon("c", "gamma").txt_properties());
  ASSERT_TRUE(service.ok());
  auto events = (*responder)->browse(service->type);
  (*responder)->publish(*service);
  auto first = events.recv_for(kWait);
  ASSERT_TRUE(first && std::holds_alternative<mdns::Resolved>(*first));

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
    if (auto e = events.recv_for(std::chrono::milliseconds(200)); e && std::holds_alternative<mdns::Removed>(*e))
      removed = true;
  EXPECT_TRUE(removed);

  (*responder)->stop();
  EXPECT_FALSE(events.recv_for(kWait));  // the stream ends with the responder
  EXPECT_TRUE(events.ended());
  runner.join();
}
