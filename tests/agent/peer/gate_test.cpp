// The listener's gate on connections that have proved nothing: socket pairs stand for the
// connections, so a displaced one is seen ending at its far end.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/peer/gate.hpp"

namespace {

using peer::gate::Gate;
using peer::gate::Slot;

struct Conn {
  int near = -1, far = -1;
  Conn() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) near = fds[0], far = fds[1];
  }
  ~Conn() {
    ::close(near);
    ::close(far);
  }
  // Whether its near end was shut down by the gate.
  bool ended() const {
    char byte;
    return ::recv(far, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

boost::asio::ip::address at(const std::string& a) { return boost::asio::ip::make_address(a); }

TEST(PeerGate, AFullGateGivesANewcomerTheOldestSlotOfASourceHoldingTwoMore) {
  auto gate = std::make_shared<Gate>(4, 3);
  std::vector<std::unique_ptr<Conn>> c;
  std::vector<std::optional<Slot>> slots;
  auto take = [&](const std::string& from) {
    c.push_back(std::make_unique<Conn>());
    slots.push_back(peer::gate::take(gate, at(from), c.back()->near));
    return slots.back().has_value();
  };
  // Its share per source, then the whole gate; an IPv4 caller on an IPv6 socket is itself.
  EXPECT_TRUE(take("10.0.0.1"));
  EXPECT_TRUE(take("::ffff:10.0.0.1"));
  EXPECT_TRUE(take("10.0.0.1"));
  EXPECT_FALSE(take("10.0.0.1"));
  EXPECT_TRUE(take("10.0.0.2"));
  // Full: a source of its own takes the first connection's place from the one holding three.
  EXPECT_TRUE(take("10.0.0.3"));
  EXPECT_TRUE(c[0]->ended());
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_FALSE(c[i]->ended()) << i;
  // Now 2, 1 and 1: a newcomer from any of them is turned away; one from a fourth source
  // takes the second connection's place, and then every source holds one.
  EXPECT_FALSE(take("10.0.0.1"));
  EXPECT_FALSE(take("10.0.0.2"));
  EXPECT_TRUE(take("10.0.0.4"));
  EXPECT_TRUE(c[1]->ended());
  EXPECT_FALSE(take("10.0.0.5"));
  for (std::size_t i = 2; i < c.size(); ++i) EXPECT_FALSE(c[i]->ended()) << i;
  // A displaced connection's own end gives nothing back; a real end frees its slot.
  slots[1].reset();
  EXPECT_FALSE(take("10.0.0.5"));
  slots[4].reset();  // 10.0.0.2 proved its key
  EXPECT_TRUE(take("10.0.0.5"));
  EXPECT_EQ(gate->strangers.open, 4u);
}

// Of two sources holding the most, the one whose oldest connection is older gives way: ids,
// not the order of the addresses, decide it.
TEST(PeerGate, OfTwoSourcesHoldingTheMostTheOneWithTheOlderConnectionGivesWay) {
  auto gate = std::make_shared<Gate>(4, 2);
  Conn first_high, first_low, second_high, second_low, newcomer;
  std::vector<std::optional<Slot>> slots;
  slots.push_back(peer::gate::take(gate, at("10.0.0.9"), first_high.near));
  slots.push_back(peer::gate::take(gate, at("10.0.0.2"), first_low.near));
  slots.push_back(peer::gate::take(gate, at("10.0.0.9"), second_high.near));
  slots.push_back(peer::gate::take(gate, at("10.0.0.2"), second_low.near));
  for (const auto& s : slots) ASSERT_TRUE(s.has_value());
  slots.push_back(peer::gate::take(gate, at("10.0.0.5"), newcomer.near));
  ASSERT_TRUE(slots.back().has_value());
  EXPECT_TRUE(first_high.ended());
  const std::pair<const char*, const Conn*> others[] = {
      {"first_low", &first_low}, {"second_high", &second_high}, {"second_low", &second_low}, {"newcomer", &newcomer}};
  for (const auto& [name, c] : others) EXPECT_FALSE(c->ended()) << name << " was cut off";
}

// Strangers holding every slot from one address each keep nobody out of the proven lane, and
// cannot take it: only a connection from a proven address gets in there, within its own caps.
TEST(PeerGate, AProvenAddressHasALaneThatStrangersHoldingEverySlotCannotTake) {
  auto gate = std::make_shared<Gate>(64, 8);
  std::vector<std::unique_ptr<Conn>> c;
  std::vector<std::optional<Slot>> slots;
  auto take = [&](const std::string& from, bool proven) {
    c.push_back(std::make_unique<Conn>());
    slots.push_back(peer::gate::take(gate, at(from), c.back()->near, proven));
    return slots.back().has_value();
  };
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(take("127.0.0." + std::to_string(i), false));
  EXPECT_FALSE(take("127.0.1.1", false));  // every source holds one: full, fairly
  for (int served = 0; served < 20; ++served) {
    ASSERT_TRUE(take("127.0.2.1", true)) << served;
    slots.back().reset();  // proved its key
  }
  for (std::size_t i = 0; i < 64; ++i) EXPECT_FALSE(c[i]->ended()) << i;
  // The lane's caps are the gate's: eight from one address, then the next is refused.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(take("127.0.2.1", true));
  EXPECT_FALSE(take("127.0.2.1", true));
  EXPECT_EQ(gate->strangers.open, 64u);
  EXPECT_EQ(gate->proven.open, 8u);
}

}  // namespace
