// The Mac interface reader, from captured `ifconfig -a` and `networksetup` outputs.

#include <gtest/gtest.h>

#include "agent/discovery/fabric/macos.hpp"
#include "agent/discovery/fabric/platform.hpp"
#include "support/fake_process.hpp"

using fabric::RawInterface;
using fleet::LinkClass;

namespace {

// Lines end in \r\n, so the parser has to drop the carriage return before it compares names. A
// port's kind holds for each Device line until the next Hardware Port line, which is why en3
// belongs to the bridge.
constexpr const char* kPorts =
    "\r\n"
    "Hardware Port: Ethernet\r\n"
    "Device: en0\r\n"
    "Ethernet Address: 00:11:22:33:44:55\r\n"
    "\r\n"
    "Hardware Port: Wi-Fi\r\n"
    "Device: en1\r\n"
    "\r\n"
    "Hardware Port: AirPort Extreme\r\n"
    "Device: en2\r\n"
    "\r\n"
    "Hardware Port: Thunderbolt Bridge\r\n"
    "Device: bridge0\r\n"
    "Device: en3\r\n"  // still under the bridge port
    "\r\n"
    "VLAN Configurations\r\n"
    "===================\r\n";

// An unindented line with a colon after the name opens a block, and indented lines belong to the
// block above them. en0 collects the netmask forms, good and bad; en7 stands before en0 so that
// sorting shows.
constexpr const char* kIfconfig =
    "\tinet 9.9.9.9 netmask 0xffffff00\n"  // before any interface: ignored
    "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
    "\tinet 127.0.0.1 netmask 0xff000000\n"
    "\tinet6 ::1 prefixlen 128\n"
    "en7: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 10.0.7.2 netmask 0xffffff00 broadcast 10.0.7.255\n"
    "\tstatus: active\n"
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tether 00:11:22:33:44:55\n"
    "\tinet 192.168.1.20 netmask 0xffffffff\n"
    "\tinet 192.168.1.21 netmask 0x00000000\n"
    "\tinet 192.168.1.22 netmask 0xff00ff00\n"
    "\tinet 192.168.1.23 netmask 255.255.255.0\n"
    "\tinet 192.168.1.24 netmask 0x+ffff0000\n"
    "\tinet 192.168.1.25\n"
    "\tinet 192.168.1.26 netmask 0x1ffffffff\n"
    "\tstatus: active\n"
    "en1: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\tinet 192.168.5.4 netmask 0xfffffc00\n"
    "\tstatus: active\n"
    "en2: flags=8863<UP> mtu 1500\n"
    "\tstatus: inactive\n"
    "en3: flags=8863<UP> mtu 1500\n"
    "\tstatus: active\n"
    "\tstatus: \n"
    "lo: flags=0<> mtu 1500\n"
    "utun0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet 10.8.0.1 --> 10.8.0.1 netmask 0xffffff00\n"
    "no colon here\n"
    "bridge0: flags=8863<UP,BROADCAST> mtu 1500\n"
    "\tinet 10.9.0.1 netmask 0xffffff00\n"
    "\tstatus: active\n";

// Returns a pointer into `all`, valid only while that vector lives unchanged, or nullptr when no
// interface has the name.
const RawInterface* find(const std::vector<RawInterface>& all, const std::string& name) {
  for (const auto& r : all)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

TEST(MacFabric, ParsesInterfaceBlocks) {
  auto got = fabric::macos::interfaces_from(kIfconfig, kPorts);
  std::vector<std::string> names;
  for (const auto& r : got) names.push_back(r.name);
  // Sorted by name, and nothing more than the nine blocks: neither the inet line before the first
  // block nor the line without a colon makes an interface.
  EXPECT_EQ(names, (std::vector<std::string>{"bridge0", "en0", "en1", "en2", "en3", "en7", "lo", "lo0", "utun0"}));

  const RawInterface* en0 = find(got, "en0");
  ASSERT_NE(en0, nullptr);
  // A mask that can't be turned into a prefix costs the prefix, not the address. 0xffffffff gives
  // /32 and zero gives /0; the mask with gaps, the dotted one, the missing one and the one wider
  // than 32 bits give none. The plus sign is tolerated, so 0x+ffff0000 gives /16.
  EXPECT_EQ(en0->addresses, (std::vector<std::string>{"192.168.1.20/32", "192.168.1.21/0", "192.168.1.22",
                                                      "192.168.1.23", "192.168.1.24/16", "192.168.1.25",
                                                      "192.168.1.26"}));
  EXPECT_TRUE(en0->active);
  EXPECT_FALSE(en0->wireless);
  EXPECT_EQ(en0->speed_mbps, std::nullopt);
  // 0xfffffc00 has 22 leading ones.
  EXPECT_EQ(find(got, "en1")->addresses, (std::vector<std::string>{"192.168.5.4/22"}));
  EXPECT_TRUE(find(got, "en1")->wireless);  // Wi-Fi
  EXPECT_TRUE(find(got, "en2")->wireless);  // AirPort
  EXPECT_FALSE(find(got, "en2")->active);
  EXPECT_FALSE(find(got, "en3")->wireless);  // the bridge's member
  EXPECT_FALSE(find(got, "en3")->active);    // the last status line wins
  // lo0 carries the LOOPBACK flag and gets the loopback hardware type; lo, with empty flags, keeps
  // 0 below.
  EXPECT_EQ(find(got, "lo0")->hw_type, fabric::kLoopbackHwType);
  EXPECT_EQ(find(got, "lo0")->addresses, (std::vector<std::string>{"127.0.0.1/8"}));  // IPv4 only
  EXPECT_EQ(find(got, "lo")->hw_type, 0u);
  // The peer address after the arrow stands between the address and its netmask and must neither
  // be taken as a second address nor hide the mask.
  EXPECT_EQ(find(got, "utun0")->addresses, (std::vector<std::string>{"10.8.0.1/24"}));

  struct Case {
    const char* name;
    LinkClass expected;
  };
  // lo has no loopback hardware type, so its class here can come only from its name.
  for (const Case& c : {Case{"lo0", LinkClass::Loopback}, Case{"lo", LinkClass::Loopback},
                        Case{"bridge0", LinkClass::Virtual}, Case{"utun0", LinkClass::Virtual},
                        Case{"en1", LinkClass::Wireless}, Case{"en0", LinkClass::Ethernet}})
    EXPECT_EQ(fabric::classify(*find(got, c.name)), c.expected) << c.name;

  // Loopback and tunnels have no status line and are never reachable; wireless sorts last.
  std::vector<std::string> order;
  // en2 and en3 are inactive, and bridge0 is active with an address but virtual, so none of them
  // appears. en7 follows en0 by name, as neither has a speed.
  for (const auto& a : fabric::reachable_addresses(got)) order.push_back(a.iface + " " + a.addr);
  EXPECT_EQ(order, (std::vector<std::string>{"en0 192.168.1.20", "en0 192.168.1.21", "en0 192.168.1.22",
                                             "en0 192.168.1.23", "en0 192.168.1.24", "en0 192.168.1.25",
                                             "en0 192.168.1.26", "en7 10.0.7.2", "en1 192.168.5.4"}));
}

TEST(MacFabric, EmptyOrForeignTextGivesNoInterfaces) {
  EXPECT_TRUE(fabric::macos::interfaces_from("", "").empty());
  // Indented lines with no block above them are dropped, and a device known only from the port
  // list does not become an interface.
  EXPECT_TRUE(fabric::macos::interfaces_from("\t\tstatus: active\n  inet 1.2.3.4\n", "Device: en0\n").empty());
}

TEST(MacFabric, RunsBothCommandsAndNamesTheOneThatCannotStart) {
  testsupport::ScriptedRunner runner;
  // A command that ran but exited with 1 is no failure: its empty output simply gives no
  // interfaces.
  runner.on({"ifconfig", "-a"}, testsupport::ScriptedRunner::exit(1))  // the status is not examined
      .on({"networksetup", "-listallhardwareports"}, testsupport::ScriptedRunner::ok(kPorts));
  fabric::macos::MacFabric mac(runner);
  auto none = mac.raw_interfaces();
  ASSERT_TRUE(none.ok()) << none.error().alternate();
  EXPECT_TRUE(none->empty());

  // Only ifconfig is scripted, so networksetup plays the command that cannot start. The whole read
  // then fails, although the interface text was already there.
  testsupport::ScriptedRunner ok_then_missing;
  ok_then_missing.on({"ifconfig", "-a"}, testsupport::ScriptedRunner::ok(kIfconfig));
  auto failed = fabric::macos::MacFabric(ok_then_missing).raw_interfaces();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "running `networksetup -listallhardwareports`");

  testsupport::ScriptedRunner missing;
  auto first = fabric::macos::MacFabric(missing).raw_interfaces();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "running `ifconfig -a`");
  // One call shows the order: ifconfig runs first, and when it cannot start networksetup is not
  // tried.
  EXPECT_EQ(missing.calls().size(), 1u);
}

TEST(FabricPlatform, ThisHostsProviderReadsInterfacesItsOwnWay) {
  testsupport::ScriptedRunner runner;
  // Both commands are scripted on every platform, so that the test can tell by the calls whether
  // this host's provider used them.
  runner.on({"ifconfig", "-a"}, testsupport::ScriptedRunner::ok(kIfconfig))
      .on({"networksetup", "-listallhardwareports"}, testsupport::ScriptedRunner::ok(kPorts));
  auto provider = fabric::platform::provider(runner);
  auto got = provider->raw_interfaces();
  ASSERT_TRUE(got.ok()) << got.error().alternate();
#if defined(__APPLE__)
  // On a Mac the provider must give just what the parser makes of the scripted texts, and no RDMA
  // devices.
  EXPECT_EQ(*got, fabric::macos::interfaces_from(kIfconfig, kPorts));
  EXPECT_TRUE(provider->rdma_devices().empty());
#else
  // Elsewhere the interfaces come from the running machine, so their content can't be compared; an
  // unused runner is what can be checked.
  EXPECT_TRUE(runner.calls().empty());  // the kernel's tables, never the macOS commands
#endif
}
