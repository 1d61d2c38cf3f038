#pragma once
// What the peer listener has the kernel drop: the SYNs of the prefixes whose pace keeps them
// from displacing anyone (peer/gate.hpp), but for addresses where pinned nodes last proved
// themselves. Their connections would be turned away by the gate once made, at the cost of an
// accept, a close and a reset each; a host churning from a whole prefix makes them as fast as
// they are turned away, and keeps the accept queue full of them (runtime/syn_drop.hpp).
//
// A paced prefix could not displace anyone only while the gate is full; dropped, it waits out
// its pace whether or not the gate is, as a gate under such churn always is.

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "agent/identity/proven.hpp"
#include "agent/peer/gate.hpp"
#include "agent/runtime/clock.hpp"

namespace peer::shed {

using tcp = boost::asio::ip::tcp;

// Brought up to date when a prefix's pace changes, at most this often, and while any prefix is
// dropped, at least once a second and when the first pace ends.
inline constexpr std::chrono::milliseconds kAtMostEvery{50};
inline constexpr std::chrono::seconds kAtLeastEvery{1};

struct Shedding {
  bool able = false;                               // the port is IPv4's
  std::uint64_t changes = 0;                       // the gate's count of changes to paces when last looked
  std::optional<runtime::Clock::time_point> next;  // none while nothing is dropped and nothing changed
  runtime::Clock::time_point last{};
};

Shedding start(const tcp::acceptor& acceptor);

// Brings what the kernel drops for `acceptor` up to date, when that is due by now.
void keep_up(Shedding& s, tcp::acceptor& acceptor, gate::Gate& gate, const identity::ProvenAddresses& proven,
             const runtime::Clock& clock);

}  // namespace peer::shed
