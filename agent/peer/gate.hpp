#pragma once
// The listener's hold on connections that have not yet proved a pinned key: capped in all and
// per source address. A full gate refuses a newcomer when its source holds as many as any
// other already; otherwise a connection gives way to it and is ended: of the source holding
// the most when that is at least two more (so a few hosts holding every slot with silent
// connections cannot keep out a pinned peer dialling from an address of its own), else of the
// sources holding one more.
//
// One host can take many addresses of its subnet, though, and hold the gate fairly with one
// connection on each. So the connection that gives way is the one that has made the least
// progress for longest: a caller that has begun its handshake outlasts every silent
// connection, and every one that began its handshake before it. To push a pinned peer out,
// a host holding the gate must start handshakes faster than the peer completes one, rather
// than keep one silent connection on each address.
//
// Connections from an address where a pinned node last proved itself have a lane of their
// own, with the same caps and rules, which no connection from elsewhere can take.
//
// Displacing costs the gate a connection's whole handshake, so it is paced per source: after
// a displacement a source waits before its next, twice as long each time, up to a minute, and
// is forgiven a step for each quiet minute. A source that churns to hold the gate pays many
// refused connections for each place it takes; a source new to the lane, as a peer that
// moved or a machine joining, takes its place at once, and one whose caller completes a
// handshake is forgiven. A connection that gave way is told so through its slot, so that its
// task ends before any handshake work of its own.
//
// A lane remembers only so many sources, and one host can take more addresses than that: once
// its memory is full, a source is paced by its prefix (a /24, or a /64) as well as by its own
// pace, so that a source forgotten to make room regains no immediate displacement, and a host
// churning from a whole prefix displaces no faster than from one address of it. A newcomer from
// a prefix nobody churns from still takes its place at once. While a prefix's pace lasts, the
// listener has the kernel drop its SYNs rather than answer connections the gate turns away
// (`paced_prefixes`).

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace peer::gate {

// How far a held connection has come, least first.
enum class Stage : std::uint8_t {
  silent,       // nothing heard from the caller yet
  handshaking,  // it has sent its first bytes
  joining,      // its handshake is done, without a pinned key: the join service has it
};

using TimePoint = std::chrono::steady_clock::time_point;

// The wait after a source's first displacement before it may displace again, doubling with
// each displacement up to the longest; a step is forgiven for each longest wait in quiet.
inline constexpr std::chrono::seconds kFirstPause{2};
inline constexpr std::chrono::seconds kLongestPause{64};
// Sources whose displacements a lane remembers; past it, the least recently displacing is
// forgotten. As many prefixes again, once it is full.
inline constexpr std::size_t kRemembered = 4096;

struct Gate {
  Gate(std::size_t limit, std::size_t per_source) : limit(limit), per_source(per_source) {}
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // One connection held: a duplicate of its descriptor, through which it is ended when it
  // is displaced (its own may be closed and reused meanwhile).
  struct Held {
    std::uint64_t id = 0;
    int fd = -1;
    Stage stage = Stage::silent;
    std::uint64_t since = 0;  // when it reached its stage, on the gate's count
  };
  // A source's displacements not yet forgiven, and when it last displaced.
  struct Debt {
    unsigned steps = 0;
    TimePoint last;
  };
  struct Lane {
    std::size_t open = 0;
    std::map<boost::asio::ip::address, std::deque<Held>> by_source;  // each oldest first
    std::map<boost::asio::ip::address, Debt> debts;                  // at most kRemembered
    // The displacements made while `debts` was full, by their prefix (the address with its host
    // part cleared); at most kRemembered.
    std::map<boost::asio::ip::address, Debt> prefix_debts;
  };

  const std::size_t limit;
  const std::size_t per_source;
  std::mutex mu;
  std::uint64_t next = 0;  // counts both ids and stages reached
  Lane strangers;
  Lane proven;  // from addresses where pinned nodes last proved themselves
  // Connections taken whose tasks live on without having proved a pinned key: those held, and
  // those that gave way and have not yet ended.
  std::size_t tasks = 0;
  // Counts each change to a prefix's pace, in either lane: read without the lock, to see
  // whether the prefixes paced have changed.
  std::atomic<std::uint64_t> prefix_changes = 0;
};

// The prefix a source is paced by once its lane's memory is full (the address with its host
// part cleared): as wide as one host on a wide subnet can plausibly take many addresses of,
// and no wider.
boost::asio::ip::address prefix_of(const boost::asio::ip::address& source);

// A prefix of the strangers' lane that may not displace before `until`.
struct Paced {
  boost::asio::ip::address prefix;
  TimePoint until;
};
// The prefixes of the strangers' lane that may not displace at `now`, the longest wait first.
std::vector<Paced> paced_prefixes(Gate& gate, TimePoint now);

// How many connections' tasks live on without having proved a pinned key.
std::size_t unproved_tasks(Gate& gate);

// One connection's hold on the gate, given back once it has proved a pinned key or ended;
// nothing to give back once it was displaced.
class Slot {
 public:
  Slot(std::shared_ptr<Gate> gate, boost::asio::ip::address source, std::uint64_t id, bool proven)
      : gate_(std::move(gate)), source_(source), id_(id), proven_(proven) {}
  Slot(Slot&& o) noexcept : gate_(std::move(o.gate_)), source_(o.source_), id_(o.id_), proven_(o.proven_) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  // Where the connection came from (an IPv4 caller as its IPv4 address).
  const boost::asio::ip::address& source() const { return source_; }
  // The connection came as far as `stage`: it now gives way after every connection that has
  // come less far, and after those that reached `stage` before it. A completed handshake
  // (joining) forgives its source's displacements, and a step of its prefix's. False when it
  // has given way already: its task has nothing more to do.
  bool reached(Stage stage);
  // Whether the connection still holds its place (it has not given way).
  bool held() const;
  // The caller proved a pinned key: its place is given back, and its source forgiven as above.
  void proved();
  void release();

 private:
  std::shared_ptr<Gate> gate_;
  boost::asio::ip::address source_;
  std::uint64_t id_ = 0;
  bool proven_ = false;
};

// A slot for the connection on `fd` from `source` (an IPv4 caller on an IPv6 socket counts as
// its IPv4 address), in the proven lane when `proven` says a pinned node last proved itself
// there; or nothing when it is to be closed at once: its source holds its share of the lane
// already, or the lane is full and no other source holds more than this one's, or its source
// displaced another too recently (as of `now`).
std::optional<Slot> take(const std::shared_ptr<Gate>& gate, const boost::asio::ip::address& source, int fd,
                         bool proven = false, TimePoint now = std::chrono::steady_clock::now());

}  // namespace peer::gate
