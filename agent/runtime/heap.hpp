#pragma once
// Connections come in bursts (a page reloaded by many tabs, a host flooding the peer port),
// and the memory a burst took stays with the allocator after it ends unless it is handed
// back. Every connection holds a `HeapTide` while it lives; once a burst of them has ebbed
// to a few, the allocator's free memory is returned to the system.

#include <cstddef>

namespace runtime {

class HeapTide {
 public:
  HeapTide();
  HeapTide(HeapTide&& other) noexcept : held_(other.held_) { other.held_ = false; }
  HeapTide(const HeapTide&) = delete;
  HeapTide& operator=(const HeapTide&) = delete;
  HeapTide& operator=(HeapTide&&) = delete;
  ~HeapTide();

  // Connections held right now, across the process.
  static std::size_t live();
  // How many times memory was handed back.
  static std::size_t trims();

 private:
  bool held_ = true;
};

// A burst is this many connections at once; it has ebbed when this few are left.
inline constexpr std::size_t kBurst = 32;
inline constexpr std::size_t kEbbed = 4;

}  // namespace runtime
