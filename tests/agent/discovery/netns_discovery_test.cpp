// Discovery between network namespaces joined by a veth pair: two of our agents, and our
// agent with Debian's python3-zeroconf on the other side. Multicast stays between the two
// namespaces the test made.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/discovery/mdns.hpp"
#include "agent/runtime/runtime.hpp"
#include "netns.hpp"
#include "waits.hpp"
#include "support/paths.hpp"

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
  std::shared_ptr<mdns::Responder> watcher;
  testsupport::NetnsPair::run_in(net.b(), [&] {
    watching = std::make_unique<runtime::Runtime>(1);
    auto r = mdns::Responder::start(watching->executor());
    if (r.ok()) watcher = *r;
  });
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
