#pragma once
// Connections come in bursts (a page reloaded by many tabs, a host flooding the peer port),
// and the memory a burst took stays with the allocator after it ends unless it is handed
// back. Every connection holds a `HeapTide` while it lives; once a burst of them has ebbed
// to a few, the allocator's free memory is returned to the system.

#include <chrono>
#include <cstddef>

#include "agent/runtime/asio.hpp"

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
  // Hands memory back once more `settle` after a burst's last connection has closed, on `ex`:
  // what the burst's tasks still held when it closed (their subscriptions, timers and frames
  // winding down on other workers) is freed only after it.
  static void hand_back_later(const Executor& ex, std::chrono::milliseconds settle);
  // No later hand-backs from now on: called before the executor's context goes, which the
  // tide, shared by the whole process, would otherwise outlive.
  static void stop_handing_back_later();

 private:
  bool held_ = true;
};

// Has the I/O context's reactor make its records for up to `sockets` sockets now, while the
// heap is small. The reactor keeps a record for every socket ever open at once, for good, and
// reuses them; records first made during a burst sit among the burst's memory, one every few
// pages, and keep those pages from being handed back. Takes at most half the descriptor limit
// and leaves no descriptor open.
void reserve_socket_records(const Executor& ex, std::size_t sockets);

// The records `agent run` reserves: about 180 kB, for the sockets a burst of pages or peers
// usually reaches.
inline constexpr std::size_t kReservedSockets = 1024;

// A burst is this many connections at once; it has ebbed when this few are left.
inline constexpr std::size_t kBurst = 32;
inline constexpr std::size_t kEbbed = 4;

}  // namespace runtime
