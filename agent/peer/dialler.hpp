#pragma once
// The fleet dialler keeps the agent's view of its paired machines fresh: every 5 s it dials
// the pinned peers the fleet knows an address for, several at once, exchanges introductions,
// takes the vitals the peer sends behind its hello, records what it learned and tells the
// open pages. A peer that fails is let be for a growing while, so machines that are off or
// refuse cost next to nothing. It prints nothing, and no connection outlives its exchange.

#include <chrono>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/peer/shared.hpp"
#include "agent/fleet/local.hpp"
#include "agent/peer/link.hpp"
#include "agent/runtime/blocking.hpp"
#include "agent/runtime/broadcast.hpp"
#include "protocol/msg/server.hpp"
#include "protocol/peer/wire.hpp"

namespace agent::daemon {

using namespace std::chrono_literals;

// When each peer that failed may be dialled again: after one period, then twice as long after
// each further failure, up to the cap. Answering, a call from the peer, or a change of this
// node's own links starts over. A new sighting by discovery, which anyone on the link can
// forge, only brings the next try forward: to no sooner than the first period after the last
// one, once per pause, and within a budget shared by every peer, the least recently tried first.
class DialBackoff {
 public:
  // Tries that sightings bring forward, in all, per first period; and a few more, kept for
  // sightings where the peer proved itself.
  static constexpr std::size_t kSightedTries = 32;
  static constexpr std::size_t kProvenTries = 8;

  DialBackoff(runtime::Clock::duration first, runtime::Clock::duration cap) : first_(first), cap_(cap) {}
  // Whether the peer is to be dialled in the pass at `now`.
  bool due(const fleet::DialTarget& peer, runtime::Clock::time_point now);
  // Which of `peers` are to be dialled in the pass at `now`. The budget goes first to those
  // seen where they proved themselves, then to the least recently tried, so that beacons
  // naming some peers, however many, cannot starve another of its early try; and beacons
  // naming peers elsewhere cannot take the share kept for those seen where they proved
  // themselves.
  std::vector<bool> due(const std::vector<fleet::DialTarget>& peers, runtime::Clock::time_point now);
  // A try whose last address was dialled at `last_dialled` failed at `now`: the pause runs
  // from `now`, and a sighting may bring the next try forward a first period after
  // `last_dialled`. So one address that takes its whole connect limit does not stretch the
  // passes a forger's sightings pace, and no two tries' dials fall within one period.
  void failed(const fleet::DialTarget& peer, runtime::Clock::time_point last_dialled, runtime::Clock::time_point now);
  void failed(const fleet::DialTarget& peer, runtime::Clock::time_point now) { failed(peer, now, now); }
  void answered(const fleet::NodeId& node);
  // The peer called this node: as `answered`, and a dialler asleep in the quiet is woken
  // (`watch`) to reach it at once; a try of it under way that fails is followed by another
  // at once, from what the call showed, rather than by a pause. Any thread.
  void heard_from(const fleet::NodeId& node);
  // Whether the peer called this node since its try began: what that try still has to try is
  // older than what the call showed.
  bool called_meanwhile(const fleet::NodeId& node) const;
  // This node's links or addresses changed (a cable back in, an address gained): a peer that
  // failed through this node's own outage may answer now, so every pause ends and a dialler
  // asleep in the quiet is woken. Any thread.
  void links_changed();
  // Calls `woken` from `heard_from` and `links_changed`; it must not block. One at a time.
  void watch(std::function<void()> woken);

  // A pass that found every peer waiting leaves the dialler quiet until the first of them is
  // due again, while the pins (`pins`, the store's unchanged set) and the sightings
  // (`sightings`, their count of changes) stay as that pass found them: the passes between
  // would find the same, so they skip the work. Until the first waiting peer's last try is a
  // first period old, no sighting can bring a try forward, so sightings do not end the quiet.
  void quiet(std::shared_ptr<const void> pins, std::uint64_t sightings, runtime::Clock::time_point now);
  bool still_quiet(const void* pins, std::uint64_t sightings, runtime::Clock::time_point now) const;
  // When the quiet ends, if nothing else ends it first; nothing when the dialler is not quiet.
  std::optional<runtime::Clock::time_point> quiet_until() const;
  // Until when sightings cannot end the quiet; nothing when they can now or it is not quiet.
  std::optional<runtime::Clock::time_point> deaf_until(runtime::Clock::time_point now) const;

 private:
  struct Waiting {
    unsigned failures = 0;
    runtime::Clock::time_point tried_at{};  // when the last try dialled its last address
    runtime::Clock::time_point retry_at{};
    std::optional<runtime::Clock::time_point> seen_at;  // the sighting the last try followed
  };
  // Whether `budget` allows one more try brought forward at `now`, of `most`; takes it.
  bool spend(std::deque<runtime::Clock::time_point>& budget, std::size_t most, runtime::Clock::time_point now);
  static constexpr std::chrono::seconds kTogether{1};
  runtime::Clock::duration first_;
  runtime::Clock::duration cap_;
  mutable std::mutex mu_;
  std::map<fleet::NodeId, Waiting> waiting_;
  struct Quiet {
    std::shared_ptr<const void> pins;  // held, so that no later set can take its address
    std::uint64_t sightings = 0;
    runtime::Clock::time_point until{};
    runtime::Clock::time_point deaf_until{};
  };
  std::optional<Quiet> quiet_;
  std::deque<runtime::Clock::time_point> sighted_tries_;  // within the last first period
  std::deque<runtime::Clock::time_point> proven_tries_;   // of the share kept, likewise
  std::set<fleet::NodeId> heard_;  // called this node since their last try began
  std::function<void()> woken_;
};

// A failed peer's first pause, and the longest; the first is also the least time between two
// tries of one peer that sightings bring forward.
inline constexpr std::chrono::seconds kFirstPause{5};
inline constexpr std::chrono::minutes kLongestPause{10};

struct DiallerInputs {
  identity::PinStore pins;
  // This node's introduction is made from the fleet's record of it.
  std::shared_ptr<fleet::LocalFleet> fleet;
  std::shared_ptr<const identity::Identity> identity;
  runtime::Broadcast<msg::server::ServerMsg>::Sender events;
  std::uint16_t peer_port = 0;
  runtime::SharedClock clock = runtime::std_clock();
  // Where `peers.json` is read and rewritten; never null.
  runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<ReachedPeers> reached = std::make_shared<ReachedPeers>();
  runtime::Clock::duration period = 5s;
  peer::link::Deadlines limits;
  runtime::Clock::duration vitals = 500ms;
  // Dials in flight at once. A silent peer holds its dial for the connect limit, so this many
  // silent peers cost one pass that limit rather than one limit each.
  std::size_t at_once = 128;
  // Shared by the passes of one dialler; the longest a failed peer is left alone is the cap.
  // A peer back up is found sooner than that: discovery's next sighting of it starts over,
  // and so do its own call to this node (the listener tells `heard_from`), a direct request
  // that reached it, and a link of this node coming back (`links_changed`).
  std::shared_ptr<DialBackoff> backoff = std::make_shared<DialBackoff>(kFirstPause, kLongestPause);
};

// Where to dial an entry: its address text as an IP address with the entry's port, else
// this agent's own; or an address text that names a port itself ("127.0.0.1:34501",
// "[::1]:34501"), for a peer that listens on a port of its own. Nothing for anything else.
std::optional<peer::link::tcp::endpoint> dial_address(const fleet::DialTarget& entry, std::uint16_t own_port);

// One pass over the dialable peers; false when no peer is pinned, so there was none to dial.
runtime::Task<bool> dial_pass(const DiallerInputs& in);

// Never completes.
runtime::Task<> fleet_dialler(DiallerInputs in);

}  // namespace agent::daemon
