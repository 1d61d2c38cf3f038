#include "agent/runtime/heap.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/runtime/sockets.hpp"

namespace runtime {

namespace {

struct Tide {
  std::mutex mu;
  std::size_t live = 0;
  std::size_t peak = 0;  // since memory was last handed back
  bool ebbing = false;   // handed back at the ebb of a burst, and not yet once all had closed
  std::atomic<std::size_t> trims{0};
  std::optional<Executor> later;  // where the hand-back after the settling runs
  std::chrono::milliseconds settle{0};
  bool settling = false;  // a later hand-back is due
};

Tide& tide() {
  static Tide* t = new Tide;  // connections may still close while the process exits
  return *t;
}

void hand_back(Tide& t) {
  // One at a time: the first trim may be what sets up the allocator's arena (a sanitizer's
  // build never uses it otherwise), which it marks as set up before it is, and a second trim
  // meanwhile walks its empty bins and crashes. Trims come once per burst; the wait is nothing.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  malloc_trim(0);
  t.trims.fetch_add(1);
}

}  // namespace

HeapTide::HeapTide() {
  Tide& t = tide();
  std::lock_guard lock(t.mu);
  ++t.live;
  if (t.live > t.peak) t.peak = t.live;
}

HeapTide::~HeapTide() {
  if (!held_) return;
  Tide& t = tide();
  std::optional<Executor> later;
  std::chrono::milliseconds settle{0};
  {
    std::lock_guard lock(t.mu);
    --t.live;
    // Once more when the last has closed: the few left at the ebb, and what the tasks of the
    // burst freed after it, are handed back too.
    const bool last = t.ebbing && t.live == 0;
    if (!last && (t.peak < kBurst || t.live > kEbbed)) return;
    t.ebbing = !last;
    t.peak = t.live;
    if (last && t.later && !t.settling) {
      t.settling = true;
      later = t.later;
      settle = t.settle;
    }
  }
  // A few milliseconds for a heap of tens of megabytes, once per burst, and no waiting on a
  // child or the disk: done here, by whichever connection ended the burst.
  hand_back(t);
  if (!later) return;
  auto timer = std::make_shared<asio::steady_timer>(*later, settle);
  timer->async_wait([timer](const boost::system::error_code& ec) {
    Tide& t = tide();
    {
      std::lock_guard lock(t.mu);
      t.settling = false;
    }
    if (!ec) hand_back(t);
  });
}

void HeapTide::hand_back_later(const Executor& ex, std::chrono::milliseconds settle) {
  Tide& t = tide();
  std::lock_guard lock(t.mu);
  t.later = ex;
  t.settle = settle;
  t.settling = false;  // a timer of an earlier context went with it
}

void HeapTide::stop_handing_back_later() {
  Tide& t = tide();
  std::lock_guard lock(t.mu);
  t.later.reset();
}

std::size_t HeapTide::live() {
  Tide& t = tide();
  std::lock_guard lock(t.mu);
  return t.live;
}

std::size_t HeapTide::trims() { return tide().trims.load(); }

void reserve_socket_records(const Executor& ex, std::size_t sockets) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    sockets = std::min<std::size_t>(sockets, limit.rlim_cur / 2);
  std::vector<asio::ip::udp::socket> open;
  open.reserve(sockets);
  for (std::size_t i = 0; i < sockets; ++i) {
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    if (ec = open_cloexec(s, asio::ip::udp::v4()); ec) break;
    open.push_back(std::move(s));
  }
  // Closed here, their records wait in the reactor's free list.
}

}  // namespace runtime
