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
using peer::gate::Stage;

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
  // Now 2, 1 and 1: a newcomer from the source holding two is turned away; one from a fourth
  // source takes the second connection's place, and then every source holds one, so that a
  // newcomer from any of them is turned away.
  EXPECT_FALSE(take("10.0.0.1"));
  EXPECT_TRUE(take("10.0.0.4"));
  EXPECT_TRUE(c[1]->ended());
  EXPECT_FALSE(take("10.0.0.2"));
  for (std::size_t i = 2; i < c.size(); ++i) EXPECT_FALSE(c[i]->ended()) << i;
  // A displaced connection's own end gives nothing back; a real end frees its slot.
  slots[1].reset();
  EXPECT_FALSE(take("10.0.0.3"));
  slots[4].reset();  // 10.0.0.2 proved its key
  EXPECT_TRUE(take("10.0.0.3"));
  EXPECT_EQ(gate->strangers.open, 4u);
}

// Sources holding one connection each fill the gate fairly; a newcomer from a source of its
// own takes the place of the connection that has made the least progress for longest: silent
// ones first, the oldest of them first, then those whose handshake began earliest.
TEST(PeerGate, AGateHeldFairlyGivesANewcomerThePlaceOfTheConnectionThatMadeTheLeastProgressForLongest) {
  auto gate = std::make_shared<Gate>(4, 8);
  std::vector<std::unique_ptr<Conn>> c;
  std::vector<std::optional<Slot>> slots;
  auto take = [&](int source) {
    c.push_back(std::make_unique<Conn>());
    slots.push_back(peer::gate::take(gate, at("10.0.0." + std::to_string(source)), c.back()->near));
    return slots.back().has_value();
  };
  auto ended = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < c.size(); ++i)
      if (c[i]->ended()) out.push_back(i);
    return out;
  };
  using Ended = std::vector<std::size_t>;
  for (int source = 1; source <= 4; ++source) ASSERT_TRUE(take(source));
  slots[0]->reached(Stage::handshaking);
  slots[2]->reached(Stage::handshaking);
  // The two silent ones give way first, the older first; then the silent newcomer, younger
  // than both callers that talk.
  EXPECT_TRUE(take(5));
  EXPECT_EQ(ended(), (Ended{1}));
  EXPECT_TRUE(take(6));
  EXPECT_EQ(ended(), (Ended{1, 3}));
  EXPECT_TRUE(take(7));
  EXPECT_EQ(ended(), (Ended{1, 3, 4}));
  // A displaced connection's progress counts for nothing; among those whose handshakes
  // began, the earliest gives way, and a join outlasts them all.
  slots[1]->reached(Stage::joining);
  slots[5]->reached(Stage::handshaking);
  slots[6]->reached(Stage::joining);
  EXPECT_TRUE(take(8));
  EXPECT_EQ(ended(), (Ended{0, 1, 3, 4}));
  slots[7]->reached(Stage::handshaking);
  EXPECT_TRUE(take(9));
  EXPECT_EQ(ended(), (Ended{0, 1, 2, 3, 4}));
  // Every source holds one still: from one of them, a newcomer is turned away.
  EXPECT_FALSE(take(9));
  EXPECT_EQ(ended(), (Ended{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate->strangers.open, 4u);
}

// 64 addresses of one host hold every slot, each reopening its connection the moment it is
// ended, silent every time: a caller from an address of its own gets in, and once it has
// begun its handshake none of the host's many reconnections pushes it out.
TEST(PeerGate, ACallerThatTalksOutlastsAHostReconnectingSilentlyFromEveryAddressOfAFullGate) {
  auto gate = std::make_shared<Gate>(64, 8);
  struct Held {
    std::string from;
    std::unique_ptr<Conn> conn;
    std::optional<Slot> slot;
  };
  std::vector<Held> host;
  auto hold = [&](Held& h) {
    h.slot.reset();
    h.conn = std::make_unique<Conn>();
    auto taken = peer::gate::take(gate, at(h.from), h.conn->near);
    if (taken) h.slot.emplace(std::move(*taken));
    return h.slot.has_value();
  };
  for (int i = 1; i <= 64; ++i) {
    host.push_back(Held{"10.0.1." + std::to_string(i), nullptr, std::nullopt});
    ASSERT_TRUE(hold(host.back()));
  }
  Conn caller;
  auto slot = peer::gate::take(gate, at("10.0.2.1"), caller.near);
  ASSERT_TRUE(slot.has_value());
  slot->reached(Stage::handshaking);
  // Each reconnection pushes out another of the host's, which reconnects in turn. A pass
  // that finds none of the host's ended means the last one pushed out the caller instead, and
  // nothing of the host's will end again: the loop stops there rather than spin.
  for (int reopened = 0; reopened < 5000;) {
    const int before = reopened;
    for (Held& h : host) {
      if (!h.conn->ended()) continue;
      ASSERT_TRUE(hold(h)) << h.from << " was turned away after " << reopened;
      ++reopened;
    }
    ASSERT_GT(reopened, before) << "the host's reconnections stopped pushing one another out after " << reopened
                                << (caller.ended() ? ": the caller gave way" : "");
  }
  EXPECT_FALSE(caller.ended());
  EXPECT_EQ(gate->strangers.open, 64u);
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
