#include "agent/runtime/heap.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using runtime::HeapTide;

// Memory is handed back at the ebb of a burst and once more when its last connection has
// closed; a trickle of connections never hands anything back.
TEST(HeapTide, ABurstIsHandedBackAtItsEbbAndAgainWhenTheLastHasClosed) {
  const std::size_t before = HeapTide::trims();
  {
    std::vector<HeapTide> few(runtime::kBurst - 1);
  }
  EXPECT_EQ(HeapTide::trims(), before);

  std::vector<HeapTide> burst(runtime::kBurst + 8);
  while (burst.size() > runtime::kEbbed + 1) burst.pop_back();
  EXPECT_EQ(HeapTide::trims(), before);
  burst.pop_back();  // ebbed
  EXPECT_EQ(HeapTide::trims(), before + 1);
  while (burst.size() > 1) burst.pop_back();
  EXPECT_EQ(HeapTide::trims(), before + 1);
  burst.pop_back();  // the last
  EXPECT_EQ(HeapTide::trims(), before + 2);

  // A moved-from tide holds nothing and hands nothing back.
  {
    HeapTide one;
    HeapTide moved(std::move(one));
  }
  EXPECT_EQ(HeapTide::trims(), before + 2);
}

// Once the last has closed, memory is handed back again when the burst's tasks have settled.
TEST(HeapTide, ABurstIsHandedBackOnceMoreWhenItHasSettled) {
  static auto* io = new runtime::asio::io_context;  // outlives any timer the tide sets
  HeapTide::hand_back_later(io->get_executor(), std::chrono::milliseconds(20));
  const std::size_t before = HeapTide::trims();
  { std::vector<HeapTide> burst(runtime::kBurst); }
  EXPECT_EQ(HeapTide::trims(), before + 2);  // at the ebb and at the last
  io->run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(HeapTide::trims(), before + 3);
  // Once stopped (the context is about to go), a burst sets no timer on it.
  HeapTide::stop_handing_back_later();
  { std::vector<HeapTide> burst(runtime::kBurst); }
  io->restart();
  io->run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(HeapTide::trims(), before + 5);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(HeapTide, ReservingTheSocketRecordsLeavesNoDescriptorOpen) {
  runtime::asio::io_context io;
  runtime::reserve_socket_records(io.get_executor(), 1);  // the reactor's own descriptors, made once
  const std::size_t before = open_descriptors();
  runtime::reserve_socket_records(io.get_executor(), 256);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
