#pragma once
// This machine's links as they come back: a link that comes up, or an address it gains, may
// mean that the machines it failed to reach a moment ago answer now. Linux tells of it on a
// route netlink socket; elsewhere nothing is told.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "agent/runtime/asio.hpp"
#include "agent/runtime/clock.hpp"

namespace discovery::links {

// What the messages so far said about each link, so that only news counts: a link already up
// that is told again, or an address refreshed (IPv6 router adverts renew theirs every few
// minutes), is not a return. Bounded: past its room nothing more is remembered, and what
// cannot be remembered counts as news (the cost is a spare announcement, never a missed one).
struct LinkState {
  // A host with many containers has a link each; far beyond what a machine carries.
  static constexpr std::size_t kMaxLinks = 4096, kMaxAddresses = 8192;
  std::set<int> up;  // interface indexes of the links up and carrying
  std::set<int> down;  // and of those seen without carrier or down
  std::set<std::string> addresses;  // interface index and address bytes
  // Counts the messages that told of an address gained, refreshed or lost, of a link that
  // began or ceased to carry or was removed, and the times the kernel dropped messages (which
  // may have): what this machine answers at, or can be reached at, may have changed. An
  // address gained while its link had no carrier is usable only once the carrier returns,
  // which brings no address news of its own.
  std::uint64_t address_news = 0;
};

// Reads a buffer of route netlink messages: true when one of them tells of a link other than
// loopback that came up (up and carrying, where it was not), or of an address it gained
// beyond the host's own scope. Messages it cannot read are skipped.
bool came_back(LinkState& state, std::span<const std::uint8_t> messages);

// Calls `back` each time a link of this machine comes back or gains an address (as
// `came_back` tells), once for the burst of messages that arrive within `settle` of the
// first, after `settle`. Calls `addresses`, when given, once the watch has begun and then as
// soon as messages tell of an address gained or lost or of a link that began or ceased to
// carry (what `LinkState::address_news` counts), without waiting for the burst to settle: an
// announcement naming a new address of this machine may come right behind it. Only the
// kernel's messages count:
// another process allowed to send on the route netlink socket could tell of anything.
// Returns at once where that cannot be watched (not Linux, no netlink socket); otherwise it
// never completes.
runtime::Task<> watch(std::function<void()> back, runtime::Clock& clock,
                      runtime::Clock::duration settle = std::chrono::milliseconds(500),
                      std::function<void()> addresses = {});

}  // namespace discovery::links
