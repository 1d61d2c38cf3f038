// Choosing and checking the rendezvous address of a multi-node launch.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/discovery/rendezvous.hpp"

using fleet::LinkClass;
using fleet::NodeAddress;

namespace {

// Only the address, prefix and class matter to most cases, so the interface defaults to "en0" and
// the speed stays unset unless a case is about them.
NodeAddress at(std::string addr, std::uint8_t prefix, LinkClass c, std::string iface = "en0",
               std::optional<std::uint32_t> speed = std::nullopt) {
  NodeAddress a;
  a.iface = std::move(iface);
  a.addr = std::move(addr);
  a.prefix_len = prefix;
  a.class_ = c;
  a.speed_mbps = speed;
  return a;
}

}  // namespace

TEST(Rendezvous, SubnetTests) {
  struct Case {
    const char* a;
    // Held as an int so that a failure message prints it as a number; a uint8_t would be streamed
    // as a character.
    int prefix;
    const char* b;
    bool shared;
  };
  const Case cases[] = {
      {"10.0.0.1", 30, "10.0.0.2", true},    {"10.0.0.1", 30, "10.0.0.5", false},
      {"10.0.0.1", 0, "10.0.0.1", false},    {"10.0.0.1", 33, "10.0.0.1", false},
      {"10.0.0.1", 32, "10.0.0.1", true},    {"10.0.0.1", 32, "10.0.0.2", false},
      {"10.0.0.1", 1, "127.0.0.1", true},    {"10.0.0.1", 1, "128.0.0.1", false},
      {"10.0.0.1", 24, "::1", false},        {"gpu-box", 24, "10.0.0.1", false},
      {"10.0.0.1", 24, "10.0.0.01x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rendezvous::shares_network(c.a, static_cast<std::uint8_t>(c.prefix), c.b), c.shared)
        << c.a << "/" << c.prefix << " " << c.b;

  std::vector<NodeAddress> local = {at("192.168.1.4", 0, LinkClass::Ethernet), at("10.0.0.1", 30, LinkClass::Roce)};
  // The match is the second entry, so the search has to go on past the entry with prefix 0.
  EXPECT_TRUE(rendezvous::on_local_subnet("10.0.0.2", local));
  EXPECT_FALSE(rendezvous::on_local_subnet("192.168.1.5", local));  // prefix 0 is skipped
  EXPECT_FALSE(rendezvous::on_local_subnet("fe80::1", local));
  EXPECT_FALSE(rendezvous::on_local_subnet("head.local", local));
  EXPECT_FALSE(rendezvous::on_local_subnet("10.0.0.2", {}));
}

TEST(Rendezvous, BestReachable) {
  auto roce_local = std::vector<NodeAddress>{at("10.10.0.1", 30, LinkClass::Roce)};
  struct Case {
    const char* what;
    std::vector<NodeAddress> candidates;
    std::vector<NodeAddress> local;
    std::optional<std::string> chosen;
  };
  // The order of preference is local subnet, then class, then speed, then later position. In the
  // rank case InfiniBand beats a RoCE entry listed after it, so it ranks higher rather than
  // winning a tie. In the speed case a known 200000 beats an unset speed, though position alone
  // would pick 10.10.0.3.
  const Case cases[] = {
      {"the RoCE address on the local subnet",
       {at("192.168.10.2", 24, LinkClass::Ethernet), at("10.10.0.2", 30, LinkClass::Roce)}, roce_local, "10.10.0.2"},
      {"subnet before rank",
       {at("10.10.0.2", 30, LinkClass::Ethernet), at("10.20.0.2", 30, LinkClass::InfiniBand)}, roce_local,
       "10.10.0.2"},
      {"no local subnet: best rank",
       {at("10.30.0.9", 24, LinkClass::Unverified), at("10.30.0.5", 24, LinkClass::Ethernet),
        at("10.40.0.2", 24, LinkClass::InfiniBand), at("10.50.0.2", 24, LinkClass::Roce),
        at("10.60.0.2", 24, LinkClass::Wireless)},
       roce_local, "10.40.0.2"},
      {"an empty local list and a host name",
       {at("head.local", 0, LinkClass::Unverified), at("10.60.0.2", 24, LinkClass::Wireless)}, {}, "head.local"},
      {"equal class and speed: the later one",
       {at("10.10.0.2", 30, LinkClass::Roce, "a"), at("10.10.0.3", 30, LinkClass::Roce, "b")}, roce_local,
       "10.10.0.3"},
      {"speed breaks a tie of class",
       {at("10.10.0.2", 30, LinkClass::Roce, "a", 200000), at("10.10.0.3", 30, LinkClass::Roce, "b")}, roce_local,
       "10.10.0.2"},
      {"never wireless, virtual or loopback",
       {at("10.10.0.2", 30, LinkClass::Wireless), at("10.10.0.2", 30, LinkClass::Virtual),
        at("127.0.0.1", 8, LinkClass::Loopback)},
       roce_local, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = rendezvous::best_reachable(c.candidates, c.local);
    EXPECT_EQ(got ? std::optional(got->addr) : std::nullopt, c.chosen) << c.what;
  }
}

TEST(Rendezvous, Explain) {
  // The repeated en5 entry must be named once and the entry with prefix 0 left out, so four
  // entries give two subnets in the message, in list order.
  std::vector<NodeAddress> local = {at("10.0.0.1", 30, LinkClass::Roce, "en5"), at("192.168.1.4", 0, LinkClass::Ethernet),
                                    at("10.0.0.1", 30, LinkClass::Roce, "en5"),
                                    at("10.1.0.1", 24, LinkClass::Ethernet, "en0")};
  EXPECT_EQ(rendezvous::explain("10.9.0.1", local),
            "this node cannot reach the rendezvous address 10.9.0.1. It is attached to 10.0.0.1/30 on en5, "
            "10.1.0.1/24 on en0. The head offered an address on a link this machine is not on -- a DGX Spark carries "
            "several point-to-point RoCE links, and only one of them reaches here.");
  // The one entry has prefix 0, so nothing is left to list and the other wording is used.
  EXPECT_EQ(rendezvous::explain("10.9.0.1", {at("192.168.1.4", 0, LinkClass::Ethernet)}),
            "this node cannot reach the rendezvous address 10.9.0.1, and reports no subnets of its own to compare it "
            "against");
}

TEST(Rendezvous, AnswersWhenAnythingIsThere) {
  // A listener answers; the same port closed again still answers (refused).
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroing leaves the port at 0, which makes bind pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the handshake for a listening socket, so the probe can connect without
  // anyone calling accept.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  // Reads back the port that bind chose; it must happen before the close, since the later checks
  // reuse the number.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::uint16_t port = ntohs(addr.sin_port);
  EXPECT_TRUE(rendezvous::answers("127.0.0.1", port));
  close(fd);
  // A refusal comes from the host itself, so it proves the address is reachable even with no
  // service there.
  EXPECT_TRUE(rendezvous::answers("127.0.0.1", port));
  EXPECT_FALSE(rendezvous::answers("localhost", port));  // no name resolution
  EXPECT_FALSE(rendezvous::answers("", port));
  rendezvous::TcpProbe probe;
  // The same probe called through its base type, as a caller holding just a Reachability would.
  EXPECT_TRUE(static_cast<rendezvous::Reachability&>(probe).answers("127.0.0.1", port));
}
