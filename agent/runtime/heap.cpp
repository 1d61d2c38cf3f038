#include "agent/runtime/heap.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace runtime {

namespace {

struct Tide {
  std::mutex mu;
  std::size_t live = 0;
  std::size_t peak = 0;  // since memory was last handed back
  bool ebbing = false;   // handed back at the ebb of a burst, and not yet once all had closed
  std::atomic<std::size_t> trims{0};
};

Tide& tide() {
  static Tide* t = new Tide;  // connections may still close while the process exits
  return *t;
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
  {
    std::lock_guard lock(t.mu);
    --t.live;
    // Once more when the last has closed: the few left at the ebb, and what the tasks of the
    // burst freed after it, are handed back too.
    const bool last = t.ebbing && t.live == 0;
    if (!last && (t.peak < kBurst || t.live > kEbbed)) return;
    t.ebbing = !last;
    t.peak = t.live;
  }
  // A few milliseconds for a heap of tens of megabytes, once per burst, and no waiting on a
  // child or the disk: done here, by whichever connection ended the burst.
  malloc_trim(0);
  t.trims.fetch_add(1);
}

std::size_t HeapTide::live() {
  Tide& t = tide();
  std::lock_guard lock(t.mu);
  return t.live;
}

std::size_t HeapTide::trims() { return tide().trims.load(); }

}  // namespace runtime
