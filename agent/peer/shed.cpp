/*
 * Turns the gate's paced IPv4 prefixes into a list of SYNs for the kernel to drop. Nothing here
 * sets a timer: keep_up has to be called repeatedly, and it rebuilds the list only once the due
 * time kept in Shedding has come.
 */
#include "agent/peer/shed.hpp"

#include <algorithm>

#include "agent/runtime/syn_drop.hpp"

namespace peer::shed {

namespace {

void shed(Shedding& s, tcp::acceptor& acceptor, gate::Gate& gate, const identity::ProvenAddresses& proven,
          runtime::Clock::time_point now) {
  s.last = now;
  s.next.reset();
  runtime::SynDrops drops;
  for (const gate::Paced& paced : gate::paced_prefixes(gate, now)) {
    // A prefix skipped here doesn't touch s.next, so s.next is set exactly when something is
    // dropped.
    if (!paced.prefix.is_v4() || drops.prefixes.size() == runtime::kMostDropped) continue;
    drops.prefixes.push_back(paced.prefix.to_v4());
    s.next = std::min(s.next.value_or(paced.until), paced.until);
  }
  if (s.next) {
    s.next = std::min(*s.next, now + kAtLeastEvery);
    // binary_search below needs this order.
    std::sort(drops.prefixes.begin(), drops.prefixes.end());
    for (const auto& at : proven.all())
      if (at.is_v4() && std::binary_search(drops.prefixes.begin(), drops.prefixes.end(), gate::prefix_of(at).to_v4()))
        drops.except.push_back(at.to_v4());
  }
  // Dropping spares the listener work and nothing else: should the kernel refuse the filter,
  // the gate still turns each connection away.
  (void)runtime::drop_syns(acceptor, drops);
}

}  // namespace

Shedding start(const tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  return Shedding{.able = acceptor.local_endpoint(ignored).protocol() == tcp::v4()};
}

void keep_up(Shedding& s, tcp::acceptor& acceptor, gate::Gate& gate, const identity::ProvenAddresses& proven,
             const runtime::Clock& clock) {
  if (!s.able) return;
  if (const auto changes = gate.prefix_changes.load(std::memory_order_relaxed); changes != s.changes) {
    s.changes = changes;
    // Counted from the last rebuild, not from now, so a stream of changes can't postpone it:
    // rebuilt at 0 ms, a change seen at 10 ms waits until 50, one at 300 runs at once.
    const auto soonest = s.last + kAtMostEvery;
    s.next = std::min(s.next.value_or(soonest), soonest);
  }
  if (!s.next) return;
  if (const auto now = clock.now(); now >= *s.next) shed(s, acceptor, gate, proven, now);
}

}  // namespace peer::shed
