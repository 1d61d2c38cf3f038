// Discovery between network namespaces joined by a veth pair: two of our agents, and our
// agent with Debian's python3-zeroconf on the other side. Multicast stays between the two
// namespaces the test made.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <filesystem>
#include <thread>

#include "agent/discovery/mdns.hpp"
#include "agent/runtime/runtime.hpp"
#include "base/fd.hpp"
#include "netns.hpp"
#include "waits.hpp"
#include "support/paths.hpp"

namespace dns = discovery::dns;
namespace mdns = discovery::mdns;
using boost::asio::ip::make_address;

namespace {

constexpr auto kWait = std::chrono::seconds(15);

discovery::Beacon beacon(char digit, const char* name, const char* addr) {
  return discovery::Beacon{*fleet::NodeId::parse(std::string(64, digit)), fleet::DisplayName(name), true, "GB10",
                           {make_address(addr)}, 34334};
}

// A runtime whose workers live in a namespace, and discovery on it: the responder's socket
// and its interface rescans both see that namespace only.
struct InNamespace {
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<mdns::MdnsDiscovery> d;
  InNamespace() = default;
  InNamespace(InNamespace&&) = default;
  ~InNamespace() {
    d.reset();
    rt.reset();
  }
  mdns::MdnsDiscovery* operator->() { return d.get(); }
  explicit operator bool() const { return d != nullptr; }
};

InNamespace discovery_in(const std::string& ns) {
  InNamespace in;
  testsupport::NetnsPair::run_in(ns, [&] {
    in.rt = std::make_unique<runtime::Runtime>(1);
    auto made = mdns::MdnsDiscovery::create(in.rt->executor());
    if (made.ok()) in.d = std::move(*made);
    else ADD_FAILURE() << made.error().alternate();
  });
  return in;
}

// A bare responder on a runtime (into `rt`) whose workers live in namespace `ns`.
std::shared_ptr<mdns::Responder> responder_in(const std::string& ns, std::unique_ptr<runtime::Runtime>& rt,
                                              mdns::ResponderOptions options = {}) {
  std::shared_ptr<mdns::Responder> out;
  testsupport::NetnsPair::run_in(ns, [&] {
    rt = std::make_unique<runtime::Runtime>(1);
    auto r = mdns::Responder::start(rt->executor(), std::move(options));
    if (r.ok()) out = *r;
    else ADD_FAILURE() << r.error().alternate();
  });
  return out;
}

std::optional<discovery::Beacon> next_from(discovery::BeaconReceiver& rx, const fleet::NodeId& id) {
  return testsupport::next_from(rx, id, kWait);
}

}  // namespace

TEST(NetnsDiscovery, TwoAgentsSeeEachOtherAndAWithdrawnOneLeaves) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  auto a = discovery_in(net.a());
  auto b = discovery_in(net.b());
  ASSERT_TRUE(a && b);
  // A bare responder beside b reports departures, which beacons do not carry.
  std::unique_ptr<runtime::Runtime> watching;
  auto watcher = responder_in(net.b(), watching);
  ASSERT_TRUE(watcher);
  auto tx = runtime::Broadcast<mdns::ServiceEvent>::make(256);
  auto departures = tx.subscribe();
  watcher->browse(discovery::dns::Name::parse(discovery::kServiceType),
                  [tx](mdns::ServiceEvent e) mutable { return tx.send(std::move(e)); });

  auto ba = beacon('a', "alpha", "10.77.0.1"), bb = beacon('b', "beta", "10.77.0.2");
  auto seen_by_a = a->browse({}), seen_by_b = b->browse({});
  ASSERT_TRUE(seen_by_a.ok() && seen_by_b.ok());
  ASSERT_TRUE(a->advertise(ba).ok());
  ASSERT_TRUE(b->advertise(bb).ok());
  auto got_a = next_from(*seen_by_b, ba.id);
  auto got_b = next_from(*seen_by_a, bb.id);
  ASSERT_TRUE(got_a && got_b);
  // Each heard from the other's address; the rest as announced.
  EXPECT_EQ(got_a->source, std::optional(boost::asio::ip::make_address("10.77.0.1")));
  EXPECT_EQ(got_b->source, std::optional(boost::asio::ip::make_address("10.77.0.2")));
  for (auto* got : {&got_a, &got_b}) {
    (*got)->source.reset();
    (*got)->lifetime = discovery::kLongestLife;
  }
  EXPECT_EQ(*got_a, ba);
  EXPECT_EQ(*got_b, bb);

  ASSERT_TRUE(a->withdraw().ok());
  bool left = false;
  for (auto until = std::chrono::steady_clock::now() + kWait; !left && std::chrono::steady_clock::now() < until;) {
    auto e = testsupport::next_within(departures, std::chrono::milliseconds(200));
    if (const auto* r = e && e->value ? std::get_if<mdns::Removed>(&*e->value) : nullptr)
      left = r->instance.labels.front() == discovery::instance_name(ba.id);
  }
  EXPECT_TRUE(left) << "the withdrawn agent never left";
  watcher->stop();
}

TEST(NetnsDiscovery, PythonZeroconfAndOurAgentSeeEachOther) {
  io::process::StdProcessRunner runner;
  auto has_zeroconf = runner.run({"/usr/bin/python3", "-c", "import zeroconf"});
  if (!has_zeroconf || has_zeroconf->code != 0)
    GTEST_SKIP() << "Debian's python3-zeroconf is not installed (scripts/install-deps.sh --tests installs it); skipping";
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  auto ours = discovery_in(net.b());
  ASSERT_TRUE(ours);
  auto bb = beacon('b', "beta", "10.77.0.2");
  auto seen = ours->browse({});
  ASSERT_TRUE(seen.ok());
  ASSERT_TRUE(ours->advertise(bb).ok());

  testsupport::TempDir dir;
  auto done = dir / "resolved";
  std::string py_id(64, 'd');
  base::Result<io::process::ProcessOutput> python = base::fail(base::Error("not run"));
  std::thread peer([&] {
    python = runner.run({"ip", "netns", "exec", net.a(), "/usr/bin/python3",
                         std::string(CORVANECTL_TEST_DATA) + "/discovery/zeroconf_peer.py",
                         *ours->registered(), done.string(), py_id, "10.77.0.1"});
  });
  auto theirs = next_from(*seen, *fleet::NodeId::parse(py_id));
  // Withdraw once python has resolved us (or given up); its own waits are bounded.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !std::filesystem::exists(done) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ours->withdraw().ok());
  peer.join();

  ASSERT_TRUE(theirs) << "our browser never saw python's service";
  EXPECT_EQ(theirs->name.str(), "python peer");
  EXPECT_FALSE(theirs->can_launch);
  EXPECT_EQ(theirs->accelerator, "");
  EXPECT_EQ(theirs->port, 5555);
  EXPECT_EQ(theirs->addresses, (std::vector{make_address("10.77.0.1")}));

  ASSERT_TRUE(python.ok()) << python.error().alternate();
  EXPECT_EQ(python->stdout,
            "instance corvane-bbbbbbbbbbbbbbbb._corvanectl._tcp.local.\n"
            "host corvane-bbbbbbbbbbbbbbbb.local.\n"
            "port 34334\n"
            "addresses 10.77.0.2\n"
            "txt id=" + std::string(64, 'b') + " name=beta cl=1 gpu=GB10\n"
            "removed\n")
      << python->stderr;
}

namespace {

// Into `fd`, a UDP socket made in namespace `ns`, bound to `address`:`port` (0: a port of its
// own), multicasting through `iface`; -1 when it could not be made.
void asker_in(base::Fd& fd, const std::string& ns, const char* address, std::uint16_t port, const char* iface) {
  testsupport::NetnsPair::run_in(ns, [&] {
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(if_nametoindex(iface));
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) fd.reset();
  });
}

void ask(int fd, const char* to, bool unicast_response, std::uint16_t id) {
  dns::Message q;
  q.id = id;
  q.questions.push_back({dns::Name::parse(discovery::kServiceType), dns::type::PTR, dns::kClassIn, unicast_response});
  auto bytes = dns::encode(q);
  ASSERT_TRUE(bytes.ok());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5353);
  inet_pton(AF_INET, to, &at.sin_addr);
  ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
}

// The responses `fd` reads within `limit`.
int answers_within(int fd, std::chrono::milliseconds limit) {
  int answers = 0;
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return answers;
    std::array<std::uint8_t, 9000> buf{};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    auto m = dns::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    answers += m.ok() && m->is_response() && !m->answers.empty();
  }
}

}  // namespace

// Bursts of queries asking to be answered at their source, from this machine's own address,
// from another address of the link (as a stranger forging a neighbour's would), and from
// addresses off the link that the responder's machine has a route to: each source on the
// link gets its answer once, whatever the burst, and none goes off the link.
TEST(NetnsDiscovery, UnicastAnswersGoOnlyToSourcesOnTheLinkAndOncePerBurst) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  io::process::StdProcessRunner runner;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "-n", net.a(), "addr", "add", "10.77.0.3/24", "dev", "va"},
        {"ip", "-n", net.a(), "addr", "add", "10.77.0.4/24", "dev", "va"},
        {"ip", "-n", net.a(), "addr", "add", "10.77.0.5/24", "dev", "va"},
        {"ip", "-n", net.a(), "addr", "add", "198.51.100.7/32", "dev", "va"},
        {"ip", "-n", net.b(), "route", "add", "198.51.100.0/24", "via", "10.77.0.1"}}) {
    auto r = runner.run(argv);
    ASSERT_TRUE(r && r->code == 0) << fmt::format("{}", fmt::join(argv, " "));
  }
  std::unique_ptr<runtime::Runtime> rt;
  auto responder = responder_in(net.b(), rt);
  ASSERT_TRUE(responder);
  auto service = mdns::build_service("corvane-cccccccccccccccc", discovery::kServiceType,
                                     "corvane-cccccccccccccccc.local.", 4242, {make_address("10.77.0.2")},
                                     beacon('c', "gamma", "10.77.0.2").txt_properties());
  ASSERT_TRUE(service.ok());
  responder->publish(*service);

  // Published once a legacy resolver of the link is answered.
  base::Fd ready;
  asker_in(ready, net.a(), "10.77.0.5", 0, "va");
  ASSERT_GE(ready.get(), 0);
  bool published = false;
  for (std::uint16_t id = 1; !published && id < 100; ++id) {
    ask(ready.get(), "224.0.0.251", false, id);
    published = answers_within(ready.get(), std::chrono::milliseconds(100)) > 0;
  }
  ASSERT_TRUE(published) << "the responder never answered";

  struct Case {
    const char* what;
    const char* source;
    std::uint16_t port;  // 5353, or 0: a legacy resolver's own
    bool unicast_response;
    const char* to;
    int answers;
    base::Fd fd;
  };
  Case cases[] = {
      {"own address, asking for unicast", "10.77.0.1", 5353, true, "224.0.0.251", 1, {}},
      {"a neighbour's address, asking for unicast", "10.77.0.3", 5353, true, "224.0.0.251", 1, {}},
      {"a neighbour's address, legacy", "10.77.0.4", 0, false, "224.0.0.251", 1, {}},
      {"off the link, legacy", "198.51.100.7", 0, false, "224.0.0.251", 0, {}},
      {"off the link, asking for unicast", "198.51.100.7", 5353, true, "224.0.0.251", 0, {}},
      {"off the link, legacy, to the responder's address", "198.51.100.7", 0, false, "10.77.0.2", 0, {}},
  };
  for (Case& c : cases) {
    asker_in(c.fd, net.a(), c.source, c.port, "va");
    ASSERT_GE(c.fd.get(), 0) << c.what;
  }
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i)
    for (Case& c : cases) ask(c.fd.get(), c.to, c.unicast_response, static_cast<std::uint16_t>(100 + i));
  for (Case& c : cases) EXPECT_EQ(answers_within(c.fd.get(), std::chrono::milliseconds(300)), c.answers) << c.what;
  responder->stop();
}

// Whatever comes to the responder's own address from off the link is dropped before it is
// read, though the machine has a route back to its sender: a query there has nothing sent on
// the link (which would answer it by multicast), and a response announcing an instance never
// reaches the browse. A sender on the link is heard at that address all the same.
TEST(NetnsDiscovery, OffTheLinkNothingSentToTheResponderAtItsOwnAddressIsRead) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  io::process::StdProcessRunner runner;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "-n", net.a(), "addr", "add", "10.77.0.3/24", "dev", "va"},
        {"ip", "-n", net.a(), "addr", "add", "198.51.100.7/32", "dev", "va"},
        {"ip", "-n", net.b(), "route", "add", "198.51.100.0/24", "via", "10.77.0.1"}}) {
    auto r = runner.run(argv);
    ASSERT_TRUE(r && r->code == 0) << fmt::format("{}", fmt::join(argv, " "));
  }
  mdns::ResponderOptions quick;
  quick.announce_interval = std::chrono::milliseconds(100);
  base::Fd off_link, on_link, legacy, group;
  asker_in(off_link, net.a(), "198.51.100.7", 5353, "va");
  asker_in(on_link, net.a(), "10.77.0.3", 5353, "va");
  asker_in(legacy, net.a(), "10.77.0.3", 0, "va");
  // What the responder multicasts on the link.
  asker_in(group, net.a(), "224.0.0.251", 5353, "va");
  for (const auto* fd : {&off_link, &on_link, &legacy, &group}) ASSERT_GE(fd->get(), 0);
  ASSERT_TRUE(testsupport::NetnsPair::run_in(net.a(), [&] {
    ip_mreqn m{};
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    m.imr_ifindex = static_cast<int>(if_nametoindex("va"));
    ASSERT_EQ(setsockopt(group.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  }));
  auto send_to_responder = [](int fd, const dns::Message& m) {
    auto bytes = dns::encode(m);
    ASSERT_TRUE(bytes.ok());
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    inet_pton(AF_INET, "10.77.0.2", &at.sin_addr);
    ASSERT_EQ(::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at),
              static_cast<ssize_t>(bytes->size()));
  };
  auto service_of = [](const char* instance, char digit) {
    return mdns::build_service(instance, discovery::kServiceType, std::string(instance) + ".local.", 4242,
                               {make_address("10.77.0.9")}, beacon(digit, "delta", "10.77.0.9").txt_properties());
  };

  {
    // Queries, once the announcements are over and the link's second of quiet has passed:
    // only then would an answer to one be multicast.
    std::unique_ptr<runtime::Runtime> rt;
    auto responder = responder_in(net.b(), rt, quick);
    ASSERT_TRUE(responder);
    auto service = service_of("corvane-cccccccccccccccc", 'c');
    ASSERT_TRUE(service.ok());
    responder->publish(*service);
    int heard = 0, quiet = 0;
    for (int rounds = 0; rounds < 10 && !quiet; ++rounds) {
      const int got = answers_within(group.get(), std::chrono::milliseconds(1200));
      heard += got;
      quiet = got == 0;
    }
    ASSERT_GT(heard, 0) << "the announcements never reached the link";
    ASSERT_TRUE(quiet) << "the link never went quiet";
    for (bool unicast_response : {true, false}) {
      dns::Message q;
      q.questions.push_back({dns::Name::parse(discovery::kServiceType), dns::type::PTR, dns::kClassIn,
                             unicast_response});
      send_to_responder(off_link.get(), q);
    }
    // A resolver of the link asking after them is answered, at its own address: the queries
    // before it have been dealt with by then.
    ask(legacy.get(), "10.77.0.2", false, 7);
    EXPECT_EQ(answers_within(legacy.get(), std::chrono::milliseconds(1000)), 1);
    EXPECT_EQ(answers_within(group.get(), std::chrono::milliseconds(300)), 0)
        << "a query from off the link was answered on the link";
    responder->stop();
  }

  // Responses: one from off the link, then one from the link, each announcing an instance.
  std::unique_ptr<runtime::Runtime> rt;
  auto browser = responder_in(net.b(), rt, quick);
  ASSERT_TRUE(browser);
  auto tx = runtime::Broadcast<mdns::ServiceEvent>::make(256);
  auto events = tx.subscribe();
  browser->browse(dns::Name::parse(discovery::kServiceType),
                  [tx](mdns::ServiceEvent e) mutable { return tx.send(std::move(e)); });
  auto forged = service_of("corvane-dddddddddddddddd", 'd');
  auto near = service_of("corvane-eeeeeeeeeeeeeeee", 'e');
  ASSERT_TRUE(forged.ok() && near.ok());
  // The browse is in place once the browser's first query is on the link.
  bool browsing = false;
  for (int rounds = 0; rounds < 50 && !browsing; ++rounds) {
    pollfd p{group.get(), POLLIN, 0};
    browsing = ::poll(&p, 1, 100) > 0;
  }
  ASSERT_TRUE(browsing) << "the browser never asked";
  send_to_responder(off_link.get(), mdns::announcement(*forged, false));
  send_to_responder(on_link.get(), mdns::announcement(*near, false));
  // Read in the order sent: by the time the one from the link is told, the other would have been.
  std::vector<std::string> told;
  bool near_told = false;
  for (auto until = std::chrono::steady_clock::now() + kWait; !near_told && std::chrono::steady_clock::now() < until;) {
    auto e = testsupport::next_within(events, std::chrono::milliseconds(200));
    const auto* r = e && e->value ? std::get_if<mdns::Resolved>(&*e->value) : nullptr;
    if (!r) continue;
    told.push_back(r->instance.labels.front());
    near_told = r->instance == near->instance;
  }
  EXPECT_TRUE(near_told) << "the announcement from the link was never told";
  EXPECT_EQ(told, std::vector<std::string>{"corvane-eeeeeeeeeeeeeeee"});
  browser->stop();
}
