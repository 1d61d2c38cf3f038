// Which route netlink messages tell of a link of this machine coming back: the kernel's own
// message layout, made here byte for byte.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "agent/discovery/links.hpp"

namespace {

using discovery::links::came_back;
using discovery::links::LinkState;

// Messages laid one after another as netlink lays them, each padded to 4 bytes.
struct Messages {
  std::vector<std::uint8_t> bytes;

  template <class Body>
  void add(std::uint16_t type, const Body& body, const std::vector<std::uint8_t>& attrs = {}) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(Body)) + attrs.size());
    const std::size_t at = bytes.size();
    bytes.resize(at + NLMSG_ALIGN(h.nlmsg_len));
    std::memcpy(bytes.data() + at, &h, sizeof h);
    std::memcpy(bytes.data() + at + NLMSG_LENGTH(0), &body, sizeof body);
    if (!attrs.empty()) std::memcpy(bytes.data() + at + NLMSG_LENGTH(sizeof(Body)), attrs.data(), attrs.size());
  }
  void link(std::uint16_t type, int index, unsigned flags) {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    add(type, info);
  }
  void address(std::uint16_t type, int index, std::vector<std::uint8_t> ip, unsigned char scope = RT_SCOPE_UNIVERSE) {
    ifaddrmsg info{};
    info.ifa_family = ip.size() == 4 ? AF_INET : AF_INET6;
    info.ifa_index = static_cast<std::uint32_t>(index);
    info.ifa_scope = scope;
    std::vector<std::uint8_t> attr(RTA_SPACE(ip.size()));
    rtattr a{};
    a.rta_type = IFA_ADDRESS;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(ip.size()));
    std::memcpy(attr.data(), &a, sizeof a);
    std::memcpy(attr.data() + RTA_LENGTH(0), ip.data(), ip.size());
    add(type, info, attr);
  }
  bool read_by(LinkState& state) {
    const bool back = came_back(state, bytes);
    bytes.clear();
    return back;
  }
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_MULTICAST;

// What counts as a link coming back, and what as news of what this machine can use (any
// address told, gained, refreshed or lost, a link that began or ceased to carry or went: where
// this machine answers may have changed; an address gained while the cable was out is usable
// only once the carrier is back, which no address message tells of).
TEST(LinkWatch, OnlyALinkThatComesUpOrAnAddressGainedCountsAsABackNotTheSameNewsAgain) {
  LinkState state;
  Messages m;
  struct Step {
    const char* what;
    std::function<void(Messages&)> say;
    bool back;
    bool address_news = false;
  };
  const Step steps[] = {
      {"a link seen up for the first time", [](Messages& m) { m.link(RTM_NEWLINK, 2, kUp); }, true, true},
      {"the same link told up again", [](Messages& m) { m.link(RTM_NEWLINK, 2, kUp); }, false},
      {"its cable pulled: up, not carrying", [](Messages& m) { m.link(RTM_NEWLINK, 2, IFF_UP | IFF_MULTICAST); },
       false, true},
      {"still without its cable", [](Messages& m) { m.link(RTM_NEWLINK, 2, IFF_UP | IFF_MULTICAST); }, false},
      {"its cable back", [](Messages& m) { m.link(RTM_NEWLINK, 2, kUp); }, true, true},
      {"loopback up", [](Messages& m) { m.link(RTM_NEWLINK, 1, kUp | IFF_LOOPBACK); }, false},
      {"an address gained", [](Messages& m) { m.address(RTM_NEWADDR, 2, {10, 0, 0, 7}); }, true, true},
      {"the same address refreshed", [](Messages& m) { m.address(RTM_NEWADDR, 2, {10, 0, 0, 7}); }, false, true},
      {"an address of host scope", [](Messages& m) { m.address(RTM_NEWADDR, 1, {127, 0, 0, 1}, RT_SCOPE_HOST); },
       false, true},
      {"the address lost", [](Messages& m) { m.address(RTM_DELADDR, 2, {10, 0, 0, 7}); }, false, true},
      {"and gained again", [](Messages& m) { m.address(RTM_NEWADDR, 2, {10, 0, 0, 7}); }, true, true},
      {"an IPv6 address on another link", [](Messages& m) {
         m.address(RTM_NEWADDR, 3, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
       }, true, true},
      {"a link removed, then one made with its index",
       [](Messages& m) {
         m.link(RTM_DELLINK, 2, kUp);
         m.link(RTM_NEWLINK, 2, kUp);
       },
       true, true},
      {"a link removed", [](Messages& m) { m.link(RTM_DELLINK, 2, kUp); }, false, true},
      {"a link first seen down (it may have carried before)", [](Messages& m) { m.link(RTM_NEWLINK, 6, IFF_MULTICAST); },
       false, true},
      {"told down again", [](Messages& m) { m.link(RTM_NEWLINK, 6, IFF_UP | IFF_MULTICAST); }, false},
      {"removed, not carrying", [](Messages& m) { m.link(RTM_DELLINK, 6, IFF_MULTICAST); }, false},
      {"news behind a message of another kind",
       [](Messages& m) {
         m.link(RTM_NEWLINK, 4, IFF_UP);
         m.add(RTM_NEWROUTE, rtmsg{});
         m.link(RTM_NEWLINK, 4, kUp);
       },
       true, true},
  };
  for (const Step& s : steps) {
    s.say(m);
    const auto news = state.address_news;
    EXPECT_EQ(m.read_by(state), s.back) << s.what;
    EXPECT_EQ(state.address_news != news, s.address_news) << s.what;
  }

  // A message that claims more bytes than the buffer holds ends the reading there.
  m.link(RTM_NEWLINK, 5, kUp);
  m.bytes.resize(m.bytes.size() - 4);
  EXPECT_FALSE(m.read_by(state));
  const std::uint8_t scrap[3] = {1, 2, 3};
  EXPECT_FALSE(came_back(state, scrap));
}

// However many links and addresses the messages name, what is kept stays within its room; one
// that could not be kept counts as news each time it is told (a spare announcement rather than
// a missed one), and a link that goes down makes room.
TEST(LinkWatch, TheStateStaysBoundedWhateverTheMessagesName) {
  LinkState state;
  Messages m;
  const int links = static_cast<int>(LinkState::kMaxLinks) + 100;
  for (int i = 2; i < 2 + links; ++i) m.link(RTM_NEWLINK, i, kUp);
  EXPECT_TRUE(m.read_by(state));
  EXPECT_EQ(state.up.size(), LinkState::kMaxLinks);
  m.link(RTM_NEWLINK, 2, kUp);
  EXPECT_FALSE(m.read_by(state)) << "a link kept, told up again";
  m.link(RTM_NEWLINK, 1 + links, kUp);
  EXPECT_TRUE(m.read_by(state)) << "a link not kept, told up again";
  m.link(RTM_NEWLINK, 2, IFF_UP);
  EXPECT_FALSE(m.read_by(state));
  EXPECT_EQ(state.up.size(), LinkState::kMaxLinks - 1);
  for (int i = 2; i < 2 + links; ++i) m.link(RTM_NEWLINK, i, IFF_UP);
  m.read_by(state);
  EXPECT_EQ(state.up.size(), 0u);
  EXPECT_EQ(state.down.size(), LinkState::kMaxLinks);

  for (std::size_t i = 0; i < LinkState::kMaxAddresses + 100; ++i)
    m.address(RTM_NEWADDR, 3, {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)});
  EXPECT_TRUE(m.read_by(state));
  EXPECT_EQ(state.addresses.size(), LinkState::kMaxAddresses);
  m.address(RTM_NEWADDR, 3, {10, 0, 0, 0});
  EXPECT_FALSE(m.read_by(state)) << "an address kept, told again";
}

}  // namespace
