// Interface reading on Linux, link classes and the order of reachable addresses.

#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "agent/discovery/fabric.hpp"
#include "agent/discovery/fabric/linux.hpp"
#include "netns.hpp"
#include "support/paths.hpp"

using fabric::RawInterface;
using fleet::LinkClass;

namespace {

// Sets just the name, addresses and active flag. Hardware type, speed, RDMA and wireless keep
// their defaults, so a test that needs one sets it on the returned value.
RawInterface make_iface(std::string name, std::vector<std::string> addrs, bool active = true) {
  RawInterface r;
  r.name = std::move(name);
  r.addresses = std::move(addrs);
  r.active = active;
  return r;
}

}  // namespace

TEST(Fabric, ClassifiesLinks) {
  struct Case {
    RawInterface r;
    LinkClass expected;
  };
  // The name says nothing of loopback, so only the hardware type can make this one Loopback.
  RawInterface loop_flagged = make_iface("eth9", {});
  loop_flagged.hw_type = fabric::kLoopbackHwType;
  RawInterface rdma = make_iface("enp1s0f0", {});
  rdma.rdma = true;
  RawInterface wifi = make_iface("wlp2s0", {});
  wifi.wireless = true;
  // Matches two classes at once: a bridge by name, RoCE by its RDMA flag. Virtual is expected, so
  // the name has to be tested before the RDMA flag.
  RawInterface rdma_bridge = make_iface("br-abc", {});
  rdma_bridge.rdma = true;
  // "tap" is nothing but a virtual prefix and still matches, while "lo0x" stays Ethernet:
  // beginning with a loopback name is not enough.
  const Case cases[] = {
      {make_iface("lo", {}), LinkClass::Loopback},
      {loop_flagged, LinkClass::Loopback},
      {make_iface("docker0", {}), LinkClass::Virtual},
      {make_iface("veth12ab", {}), LinkClass::Virtual},
      {make_iface("tap", {}), LinkClass::Virtual},
      {rdma_bridge, LinkClass::Virtual},
      {make_iface("ta", {}), LinkClass::Ethernet},  // shorter than every prefix
      {make_iface("lo0x", {}), LinkClass::Ethernet},
      {rdma, LinkClass::Roce},
      {wifi, LinkClass::Wireless},
      {make_iface("enp3s0", {}), LinkClass::Ethernet},
  };
  for (const auto& c : cases) EXPECT_EQ(fabric::classify(c.r), c.expected) << c.r.name;
}

TEST(Fabric, ReachableAddressesBestLinkFirst) {
  // The names work against the expected order: the wireless link would sort first by name and the
  // RoCE link last, so only the link class can put them right.
  RawInterface wifi = make_iface("a-wifi", {"192.168.1.5/24"});
  wifi.wireless = true;
  // Same class as en0 and en7 and later by name, yet expected before them: within a class, a known
  // higher speed comes first.
  RawInterface fast = make_iface("enp9", {"10.1.0.2/30"});
  fast.speed_mbps = 100000;
  // Odd prefixes keep their address: "/+30" is read as 30, while "/300" is out of range and
  // becomes 0.
  RawInterface roce = make_iface("zz-roce", {"10.2.0.1/+30", "10.2.0.5/300"});
  roce.rdma = true;
  // en7 is given before en0, neither with a speed, so the name decides between them. A missing
  // prefix and "/x" both give 0. The last three are dropped: loopback, virtual and inactive.
  std::vector<RawInterface> all = {
      wifi, make_iface("en7", {"10.0.0.7"}), make_iface("en0", {"10.0.0.1/x"}), fast, roce,
      make_iface("lo", {"127.0.0.1/8"}), make_iface("docker0", {"172.17.0.1/16"}), make_iface("en5", {"10.9.9.9/24"}, false),
  };
  auto got = fabric::reachable_addresses(all);
  std::vector<std::string> order;
  for (const auto& a : got) order.push_back(a.iface + " " + a.addr + "/" + std::to_string(a.prefix_len));
  EXPECT_EQ(order, (std::vector<std::string>{"zz-roce 10.2.0.1/30", "zz-roce 10.2.0.5/0", "enp9 10.1.0.2/30",
                                             "en0 10.0.0.1/0", "en7 10.0.0.7/0", "a-wifi 192.168.1.5/24"}));
  EXPECT_EQ(got.front().class_, LinkClass::Roce);
  EXPECT_TRUE(got.front().rdma);
  // Index 2 is enp9, because the RoCE link takes the first two places with its two addresses.
  EXPECT_EQ(got[2].speed_mbps, 100000u);
  EXPECT_TRUE(fabric::reachable_addresses({make_iface("lo", {"127.0.0.1/8"})}).empty());
}

TEST(LinuxFabric, CompletesInterfacesFromSysfs) {
  testsupport::TempDir dir;
  auto net = dir / "net";
  // A made-up directory in the layout of sysfs stands in for the kernel's. The values end in a
  // newline, as sysfs writes them, and must parse all the same.
  testsupport::write_file(net / "lo/type", "772\n");
  testsupport::write_file(net / "enp1/type", "1\n");
  testsupport::write_file(net / "enp1/speed", "10000\n");
  testsupport::write_file(net / "enp2/type", "1\n");
  // A negative speed means that none is known; it must come out as no value rather than wrap to a
  // huge unsigned number.
  testsupport::write_file(net / "enp2/speed", "-1\n");
  testsupport::write_file(net / "wlan0/type", "1\n");
  // The directory's presence alone marks the interface as wireless; it holds no files here.
  std::filesystem::create_directories(net / "wlan0/wireless");
  auto ib = dir / "infiniband";
  std::filesystem::create_directories(ib / "mlx5_0/device/net/enp1");
  // enp9 has no entry under net, yet the map must still name it: the map is built from the
  // infiniband directory alone.
  std::filesystem::create_directories(ib / "mlx5_1/device/net/enp9");

  auto rdma = fabric::linux::rdma_devices_by_interface(ib);
  EXPECT_EQ(rdma, (fabric::RdmaMap{{"enp1", "mlx5_0"}, {"enp9", "mlx5_1"}}));
  EXPECT_TRUE(fabric::linux::rdma_devices_by_interface(dir / "missing").empty());
  // The provider hands out the map of its own directory, as the rank host gets it.
  EXPECT_EQ(fabric::linux::LinuxFabric(net, ib).rdma_devices(), rdma);

  // Both flags are needed for an interface to count as active; enp2 below has IFF_UP alone and
  // comes out inactive.
  unsigned up = IFF_UP | IFF_RUNNING;
  // Six entries for four names: entries of one name are merged. Masks become prefixes by counting
  // leading ones, so 0xfffffffc gives /30, and the entry without an address adds none.
  std::vector<fabric::linux::IfEntry> entries = {
      {"wlan0", up, "192.168.1.9", 0xffffff00u},
      {"lo", up | IFF_LOOPBACK, "127.0.0.1", 0xff000000u},
      {"enp1", up, std::nullopt, std::nullopt},  // the link-layer entry comes first
      {"enp1", up, "10.0.0.1", 0xfffffffcu},
      {"enp1", up, "10.0.0.9", 0xff00ff00u},  // not contiguous: no prefix
      {"enp2", IFF_UP, "10.1.0.1", 0xffff0000u},  // up but no carrier
  };
  auto got = fabric::linux::interfaces_from(entries, net, rdma);
  ASSERT_EQ(got.size(), 4u);
  // The result is sorted by name, not by entry order: wlan0 was given first and is expected last,
  // which the fixed indexes below rely on.
  EXPECT_EQ(got[0].name, "enp1");
  EXPECT_EQ(got[0].addresses, (std::vector<std::string>{"10.0.0.1/30", "10.0.0.9"}));
  EXPECT_EQ(got[0].speed_mbps, 10000u);
  EXPECT_TRUE(got[0].rdma && got[0].active);
  EXPECT_FALSE(got[1].active);
  EXPECT_EQ(got[1].speed_mbps, std::nullopt);
  EXPECT_EQ(got[2].name, "lo");
  EXPECT_EQ(got[2].hw_type, 772u);
  EXPECT_TRUE(got[3].wireless);
  EXPECT_EQ(got[3].addresses, (std::vector<std::string>{"192.168.1.9/24"}));

  auto reach = fabric::reachable_addresses(got);
  // enp1 gives two addresses and wlan0 one; enp2 is left out for want of a carrier and lo as
  // loopback.
  ASSERT_EQ(reach.size(), 3u);
  EXPECT_EQ(reach[0].class_, LinkClass::Roce);
  EXPECT_EQ(reach[2].class_, LinkClass::Wireless);
}

TEST(LinuxFabric, ReadsThisMachine) {
  // Every Linux machine has a loopback interface, and it is never reachable.
  fabric::linux::LinuxFabric host;
  auto got = host.raw_interfaces();
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  bool loopback = false;
  for (const auto& r : *got)
    if (fabric::classify(r) == LinkClass::Loopback) loopback = true;
  EXPECT_TRUE(loopback);
  for (const auto& a : fabric::reachable_addresses(*got)) EXPECT_NE(a.addr, "127.0.0.1");
}

// Where a machine answers, both families: in a namespace the test made, every address it has
// there with its prefix, the link-local one without its zone.
TEST(LinuxFabric, HostAddressesAreEveryAddressOfBothFamiliesWithItsPrefix) {
  testsupport::NetnsPair net;
  if (!net.skip_reason().empty()) GTEST_SKIP() << net.skip_reason();
  io::process::StdProcessRunner runner;
  // nodad skips duplicate address detection, so the IPv6 addresses are usable at once instead of
  // staying tentative for a while.
  for (const char* own : {"fd77::1/64", "fe80::77:1/64"}) {
    auto added = runner.run({"ip", "-n", net.a(), "addr", "add", own, "dev", "va", "nodad"});
    ASSERT_TRUE(added && added->code == 0) << own;
  }
  base::Result<std::vector<std::string>> got = std::vector<std::string>{};
  // The thread enters the namespace before reading, since a network namespace belongs to a thread.
  // When it can't enter, the lambda never runs and `got` would stay an empty success, hence the
  // check on the return value.
  ASSERT_TRUE(testsupport::NetnsPair::run_in(net.a(), [&] { got = fabric::host_addresses(); }));
  ASSERT_TRUE(got.ok()) << got.error().alternate();
  const std::string all = fmt::format("{}", fmt::join(*got, " "));
  // The loopback addresses are expected too, unlike in reachable_addresses; they exist because
  // NetnsPair brings lo up in the namespace.
  for (const char* want : {"127.0.0.1/8", "::1/128", "10.77.0.1/24", "fd77::1/64", "fe80::77:1/64"})
    EXPECT_NE(std::find(got->begin(), got->end(), want), got->end()) << want << " not among " << all;
  EXPECT_EQ(std::find(got->begin(), got->end(), "10.77.0.2/24"), got->end());  // the other end's
}
