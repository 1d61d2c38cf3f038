// The messages whose copying, moving and comparing are compiled once, in their own sources:
// each of those takes or compares the whole record, in the copyable and the move-only form.

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "msg_support.hpp"
#include "protocol/msg/control.hpp"
#include "protocol/msg/error.hpp"
#include "protocol/peer/wire.hpp"

namespace {

using msg::bench::BenchRep;
using msg::control::ControlRep;
using msg::control::ControlReq;
using msg::error::AgentError;
using msgtest::node;
using msgtest::rid;
using peer::wire::PeerFrame;

// Three values of a record, each unequal to the others: the first two of one alternative,
// apart in one member only. Made afresh on every call, so that move-only records can be
// moved from.
template <class T>
std::vector<T> samples();

template <class T, class... A>
std::vector<T> made(A&&... alternatives) {
  std::vector<T> out;
  (out.emplace_back(std::forward<A>(alternatives)), ...);
  return out;
}

template <>
std::vector<ControlReq> samples() {
  return made<ControlReq>(ControlReq::Logs{rid("a"), 10}, ControlReq::Logs{rid("a"), 20}, ControlReq::Stop{rid("a")});
}
template <>
std::vector<ControlRep> samples() {
  return made<ControlRep>(ControlRep::Started{rid("a"), "c", std::nullopt},
                          ControlRep::Started{rid("a"), "c", "http://127.0.0.1:8000"},
                          ControlRep::Refused{node(1), AgentError{AgentError::NotReady{}}});
}
template <>
std::vector<AgentError> samples() {
  return made<AgentError>(AgentError::NotRoutable{node(1), "why"}, AgentError::NotRoutable{node(2), "why"},
                          AgentError::LaunchFailed{"why"});
}
template <>
std::vector<PeerFrame> samples() {
  return made<PeerFrame>(PeerFrame::Control{ControlReq{ControlReq::Stop{rid("a")}}},
                         PeerFrame::Control{ControlReq{ControlReq::Stop{rid("b")}}},
                         PeerFrame::ControlTo{node(1), ControlReq{ControlReq::Status{}}});
}
template <>
std::vector<BenchRep> samples() {
  return made<BenchRep>(BenchRep::Chunk{benchtest::jid("j1"), "log", 0, "QQ==", false},
                        BenchRep::Chunk{benchtest::jid("j1"), "log", 0, "QQ==", true},
                        BenchRep::Cancelled{benchtest::jid("j1"), msg::bench::JobState::Queued});
}

template <class T>
class VariantRecord : public ::testing::Test {};

// Copyable, then move-only.
using Records = ::testing::Types<ControlReq, ControlRep, AgentError, PeerFrame, BenchRep>;
TYPED_TEST_SUITE(VariantRecord, Records);

TYPED_TEST(VariantRecord, CopiesMovesAndComparesWhole) {
  using T = TypeParam;
  constexpr bool move_only = std::is_same_v<T, PeerFrame> || std::is_same_v<T, BenchRep>;
  static_assert(std::is_copy_constructible_v<T> != move_only);
  const std::vector<T> want = samples<T>();
  ASSERT_EQ(want.size(), 3u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    {
      std::vector<T> from = samples<T>();
      T moved(std::move(from[i]));
      EXPECT_TRUE(moved == want[i]);
    }
    if constexpr (std::is_copy_constructible_v<T>) {
      T copy(want[i]);
      EXPECT_TRUE(copy == want[i]);
    }
    for (std::size_t j = 0; j < want.size(); ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(want[i] == want[j], i == j);
      EXPECT_EQ(want[i] != want[j], i != j);
      std::vector<T> from = samples<T>(), to = samples<T>();
      to[j] = std::move(from[i]);
      EXPECT_TRUE(to[j] == want[i]);
      if constexpr (std::is_copy_assignable_v<T>) {
        T copied = samples<T>()[j];
        copied = want[i];
        EXPECT_TRUE(copied == want[i]);
      }
    }
  }
}

}  // namespace
