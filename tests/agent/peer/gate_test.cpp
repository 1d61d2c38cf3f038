// The listener's gate on connections that have proved nothing: socket pairs stand for the
// connections, so a displaced one is seen ending at its far end.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <filesystem>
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
// ended, silent every time, for a minute: a caller from an address of its own gets in, and
// once it has begun its handshake none of the host's many reconnections pushes it out.
TEST(PeerGate, ACallerThatTalksOutlastsAHostReconnectingSilentlyFromEveryAddressOfAFullGate) {
  auto gate = std::make_shared<Gate>(64, 8);
  struct Held {
    std::string from;
    std::unique_ptr<Conn> conn;
    std::optional<Slot> slot;
  };
  std::vector<Held> host;
  auto now = std::chrono::steady_clock::time_point{};
  auto hold = [&](Held& h) {
    h.slot.reset();
    h.conn = std::make_unique<Conn>();
    auto taken = peer::gate::take(gate, at(h.from), h.conn->near, false, now);
    if (taken) h.slot.emplace(std::move(*taken));
    return h.slot.has_value();
  };
  for (int i = 1; i <= 64; ++i) {
    host.push_back(Held{"10.0.1." + std::to_string(i), nullptr, std::nullopt});
    ASSERT_TRUE(hold(host.back()));
  }
  Conn caller;
  auto slot = peer::gate::take(gate, at("10.0.2.1"), caller.near, false, now);
  ASSERT_TRUE(slot.has_value());
  slot->reached(Stage::handshaking);
  // Each reconnection that its address's pace lets in pushes out another of the host's, which
  // reconnects in turn; the others are turned away and try again.
  std::size_t reopened = 0;
  for (int tick = 0; tick < 600; ++tick, now += std::chrono::milliseconds(100))
    for (Held& h : host)
      if ((!h.slot || h.conn->ended()) && hold(h)) ++reopened;
  EXPECT_GE(reopened, 64u);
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

// A lane full of one connection from each of many addresses, refilled from a fresh one each
// time a connection ends, as a host holding it by churn keeps it.
struct Churned {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(4, 8);
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::optional<Slot>> slots;
  int sources = 0;
  std::chrono::steady_clock::time_point now{};

  Churned() {
    while (gate->strangers.open < gate->limit) refill();
  }
  // The slot of a connection from `from`, or nothing when it is turned away.
  std::optional<Slot>& take(const std::string& from) {
    conns.push_back(std::make_unique<Conn>());
    slots.push_back(peer::gate::take(gate, at(from), conns.back()->near, false, now));
    return slots.back();
  }
  void refill() { ASSERT_TRUE(take("10.0.9." + std::to_string(++sources)).has_value()); }
};

// Each displacement doubles the wait before the source's next, from 2 s up to a minute; a
// quiet minute forgives a step, and so does a completed handshake, or a pinned key proved.
// Nobody else's displacements slow a source.
TEST(PeerGate, ASourceDisplacesAtAPaceThatSlowsWithEachDisplacementAndIsForgiven) {
  using namespace std::chrono_literals;
  Churned lane;
  const std::string source = "10.0.0.7";
  // Whether `source` displaces a connection at `lane.now`; its connection then ends, and the
  // lane is filled again from elsewhere.
  auto displaces = [&] {
    auto& slot = lane.take(source);
    if (!slot) return false;
    EXPECT_EQ(lane.gate->strangers.open, 4u);
    slot.reset();
    lane.refill();
    return true;
  };
  ASSERT_TRUE(displaces());  // a source new to the lane at once
  for (auto pause : {2s, 4s, 8s, 16s, 32s, 64s, 64s}) {
    lane.now += pause - 1ms;
    EXPECT_FALSE(displaces()) << "1 ms before its pause of " << pause.count() << " s";
    lane.now += 1ms;
    EXPECT_TRUE(displaces()) << "after its pause of " << pause.count() << " s";
    EXPECT_TRUE(lane.take("10.0.1." + std::to_string(pause.count())).has_value()) << "another source held back";
    lane.slots.back().reset();
    lane.refill();
  }
  // Quiet for two minutes beyond its wait: two steps forgiven, so it waits 16 s, not 64 s.
  lane.now += 64s + 128s;
  ASSERT_TRUE(displaces());
  lane.now += 16s;
  EXPECT_TRUE(displaces());
  // A caller from it that completes a handshake, or proves a pinned key, forgives it at once.
  using Forgive = void (*)(Slot&);
  for (Forgive forgive : {Forgive([](Slot& s) { s.reached(Stage::joining); }), Forgive([](Slot& s) { s.proved(); })}) {
    lane.now += 1s;
    auto& slot = lane.take(source);
    EXPECT_FALSE(slot.has_value());
    lane.slots.back().reset();
    lane.now += 63s;
    auto& in = lane.take(source);
    ASSERT_TRUE(in.has_value());
    forgive(*in);
    in.reset();
    lane.refill();
    EXPECT_TRUE(displaces());
  }
}

// A connection that gave way is told so by its slot at once, while its task still lives: the
// task then does nothing more. Its task counts until it ends; a proved key counts no longer.
TEST(PeerGate, AConnectionThatGaveWayIsToldSoAndItsTaskCountsUntilItEnds) {
  Churned lane;
  EXPECT_EQ(lane.gate->tasks, 4u);
  for (auto& s : lane.slots) EXPECT_TRUE(s->held());
  ASSERT_TRUE(lane.take("10.0.0.7").has_value());
  std::optional<Slot>& gone = lane.slots[0];
  EXPECT_TRUE(lane.conns[0]->ended());
  EXPECT_FALSE(gone->held());
  EXPECT_FALSE(gone->reached(Stage::handshaking));
  EXPECT_EQ(lane.gate->tasks, 5u);
  gone.reset();
  EXPECT_EQ(lane.gate->tasks, 4u);
  EXPECT_TRUE(lane.slots[1]->reached(Stage::handshaking));
  lane.slots[1]->proved();
  EXPECT_FALSE(lane.slots[1]->held());
  EXPECT_EQ(lane.gate->tasks, 3u);
  EXPECT_EQ(lane.gate->strangers.open, 3u);
  EXPECT_EQ(peer::gate::unproved_tasks(*lane.gate), 3u);
}

// A caller whose first bytes have come counts as talking though its task has not yet said so:
// a silent connection younger than it gives way first.
TEST(PeerGate, AConnectionWhoseCallerHasTalkedOutlastsOneThatIsSilent) {
  auto gate = std::make_shared<Gate>(2, 8);
  Conn talking, silent, newcomer;
  ASSERT_EQ(::send(talking.far, "\x16", 1, 0), 1);
  auto first = peer::gate::take(gate, at("10.0.0.1"), talking.near);
  auto second = peer::gate::take(gate, at("10.0.0.2"), silent.near);
  auto third = peer::gate::take(gate, at("10.0.0.3"), newcomer.near);
  ASSERT_TRUE(first && second && third);
  EXPECT_FALSE(talking.ended());
  EXPECT_TRUE(silent.ended());
}

// Connections from ever new addresses, each task ending as its connection gives way: each
// displaces one held at once while the lane can still remember its source; past that, a /24
// lets one newcomer in and then paces the rest. The lane, the sources and prefixes it
// remembers, the tasks and the descriptors stay within their bounds throughout.
TEST(PeerGate, AFloodFromEverNewAddressesLeavesTheGateBounded) {
  auto count_fds = [] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
    return n;
  };
  const std::size_t before = count_fds();
  auto gate = std::make_shared<Gate>(64, 8);
  std::list<std::pair<std::unique_ptr<Conn>, std::optional<Slot>>> held;
  std::size_t most_fds = 0;
  const std::size_t flood = peer::gate::kRemembered + 2000;
  std::map<std::string, int> past_memory;  // newcomers let in by /24, once the memory was full
  for (std::size_t i = 0; i < flood; ++i) {
    auto conn = std::make_unique<Conn>();
    const std::string prefix = "10." + std::to_string(i / 65536 + 1) + "." + std::to_string(i / 256 % 256);
    const std::string from = prefix + "." + std::to_string(i % 256);
    const bool full = gate->strangers.debts.size() == peer::gate::kRemembered;
    auto slot = peer::gate::take(gate, at(from), conn->near, false, std::chrono::steady_clock::time_point{} +
                                                                        std::chrono::milliseconds(i));
    if (full)
      past_memory[prefix] += slot ? 1 : 0;
    else
      ASSERT_TRUE(slot.has_value()) << from;
    if (slot) held.emplace_back(std::move(conn), std::move(slot));
    // Tasks of connections that gave way end.
    std::erase_if(held, [](auto& h) { return h.first->ended(); });
    ASSERT_LE(gate->tasks, 64u);
    ASSERT_LE(gate->strangers.debts.size(), peer::gate::kRemembered);
    if (i % 512 == 0) most_fds = std::max(most_fds, count_fds());
  }
  // The flood's two seconds are within a first pause: one newcomer for each /24.
  ASSERT_FALSE(past_memory.empty());
  for (const auto& [prefix, in] : past_memory) EXPECT_EQ(in, 1) << prefix;
  EXPECT_EQ(held.size(), 64u);
  EXPECT_EQ(gate->strangers.debts.size(), peer::gate::kRemembered);
  // Each held connection: the two ends of its pair and the gate's duplicate.
  EXPECT_LE(most_fds, before + 3 * 64 + 1);
  held.clear();
  EXPECT_EQ(gate->tasks, 0u);
}

// One host churning from more addresses than a lane remembers, as from a routed /19: round
// its addresses in turn, 2,000 connections a second, each opening its handshake at once and
// then stalling, reopened when it is ended. Once the memory is full, every source it forgot
// would displace at once again, and every one it remembers would in turn as its own pace
// allowed; paced by its prefix as well, the host displaces as often with all its addresses as
// with one of each /24 (at most twice a prefix over a longest pause), and a caller from a
// prefix of its own still gets in at once and is not pushed out while it completes its
// handshake.
TEST(PeerGate, AHostCyclingThroughMoreAddressesThanALaneRemembersDisplacesNoFasterThanOneThatKeepsToFewer) {
  using namespace std::chrono_literals;
  for (const std::size_t addresses : {peer::gate::kRemembered, 2 * peer::gate::kRemembered}) {
    auto gate = std::make_shared<Gate>(64, 8);
    struct Source {
      std::string from;
      std::unique_ptr<Conn> conn;
      std::optional<Slot> slot;
    };
    std::vector<Source> host(addresses);
    for (std::size_t i = 0; i < addresses; ++i)
      host[i].from = "10.77." + std::to_string(3 + i / 250) + "." + std::to_string(1 + i % 250);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::deque<decltype(now)> displaced;  // when each displacement happened
    std::size_t next = 0;
    std::vector<Source*> holding;
    auto spare = std::make_unique<Conn>();
    // One tick of 50 ms: the next 100 of the host's addresses without a connection open one.
    auto tick = [&] {
      std::erase_if(holding, [](Source* s) {
        if (!s->conn->ended()) return false;
        s->slot.reset();
        return true;
      });
      for (int opened = 0; opened < 100; ++opened) {
        Source& s = host[next++ % addresses];
        if (s.slot) continue;
        const bool full = gate->strangers.open == gate->limit;
        auto taken = peer::gate::take(gate, at(s.from), spare->near, false, now);
        if (!taken) continue;
        if (full) displaced.push_back(now);
        s.conn = std::exchange(spare, std::make_unique<Conn>());
        s.slot.emplace(std::move(*taken));
        s.slot->reached(Stage::handshaking);
        holding.push_back(&s);
      }
      now += 50ms;
    };
    // Long enough for every remembered source to have reached the longest pause.
    const auto start = now;
    const std::size_t bound = peer::gate::kRemembered + 64;
    // Even while every source is new the lane lets in fewer than 8 times the bound within a
    // longest pause (six a source at most): one that lets in more has failed already.
    while (now - start < 5 * peer::gate::kLongestPause && displaced.size() < 8 * bound) {
      tick();
      while (!displaced.empty() && now - displaced.front() > peer::gate::kLongestPause) displaced.pop_front();
    }
    EXPECT_LE(displaced.size(), bound)
        << addresses << " addresses: displacements over the last " << peer::gate::kLongestPause.count() << " s";
    const std::size_t prefixes = (addresses - 1) / 250 + 1;
    EXPECT_LE(displaced.size(), 2 * prefixes)
        << addresses << " addresses: displacements over the last " << peer::gate::kLongestPause.count() << " s";
    Conn caller;
    auto slot = peer::gate::take(gate, at("10.77.0.2"), caller.near, false, now);
    ASSERT_TRUE(slot.has_value()) << addresses << " addresses: a newcomer from a prefix of its own kept out";
    slot->reached(Stage::handshaking);
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_FALSE(caller.ended()) << addresses << " addresses: pushed out within a quarter of a second";
    // The prefixes whose pace lasts, longest first, are those where even an address the host
    // never used is turned away.
    const auto paced = peer::gate::paced_prefixes(*gate, now);
    ASSERT_FALSE(paced.empty()) << addresses;
    EXPECT_TRUE(std::is_sorted(paced.begin(), paced.end(), [](const auto& a, const auto& b) { return a.until > b.until; }));
    ASSERT_EQ(gate->strangers.open, gate->limit);
    for (const peer::gate::Paced& p : paced) {
      EXPECT_GT(p.until, now);
      const auto unused = boost::asio::ip::make_address_v4(p.prefix.to_v4().to_uint() | 251u);
      EXPECT_FALSE(peer::gate::take(gate, unused, spare->near, false, now)) << unused.to_string();
    }
    EXPECT_LE(gate->strangers.prefix_debts.size(), peer::gate::kRemembered);
  }
}

// A newcomer the process cannot hold (its descriptor limit is reached, so the gate cannot keep
// a duplicate of its descriptor) is refused before anyone gives way to it: a full gate's
// connections, a pinned peer mid-handshake among them, all stay open.
TEST(PeerGate, ANewcomerThatCannotBeHeldAtTheDescriptorLimitDisplacesNobody) {
  auto gate = std::make_shared<Gate>(2, 8);
  Conn pinned, other, newcomer;
  auto first = peer::gate::take(gate, at("10.0.0.1"), pinned.near);
  auto second = peer::gate::take(gate, at("10.0.0.2"), other.near);
  ASSERT_TRUE(first && second);
  // The pinned peer's handshake began first: it would be the one to give way.
  ASSERT_TRUE(first->reached(Stage::handshaking));
  ASSERT_TRUE(second->reached(Stage::handshaking));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  bool refused = false;
  {
    // The lowest free descriptor: with the soft limit there, none below it is free.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct Restore {
      rlimit was;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &was); }
    } restore{before};
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    refused = !peer::gate::take(gate, at("10.0.0.3"), newcomer.near).has_value();
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(pinned.ended()) << "a pinned peer mid-handshake gave way to a newcomer that was not held";
  EXPECT_FALSE(other.ended());
  EXPECT_TRUE(first->held() && second->held());
  EXPECT_EQ(gate->strangers.open, 2u);
  EXPECT_EQ(gate->tasks, 2u);
  // With descriptors to spare again, the same newcomer gets in.
  EXPECT_TRUE(peer::gate::take(gate, at("10.0.0.3"), newcomer.near).has_value());
}

}  // namespace
