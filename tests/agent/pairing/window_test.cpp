/*
 * Drives a JoinWindow through its life on a fake clock. mint opens it with a new code,
 * begin_attempt spends one of three attempts and returns a ticket, and consume trades that ticket
 * for the grant given to mint. Being open governs only who may begin: a ticket already issued can
 * outlast the window, until a consume, a revoke, a newer mint or the dropping of an expired code
 * ends it.
 */
#include "agent/pairing/window.hpp"

#include <chrono>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pairing/code.hpp"

namespace {

using joining::Attempt;
using joining::JoinWindow;
using std::chrono::seconds;

// `clock` must stay declared before `w`, whose initializer reads it.
struct Window : ::testing::Test {
  std::shared_ptr<runtime::FakeClock> clock = std::make_shared<runtime::FakeClock>();
  JoinWindow w{clock};
};

TEST_F(Window, FreshWindowIsClosed) {
  EXPECT_FALSE(w.is_open());
  EXPECT_FALSE(w.begin_attempt());
  EXPECT_FALSE(w.consume(Attempt{}));
}

TEST_F(Window, ThreeAttemptsPerCode) {
  std::string code = w.mint(false);
  EXPECT_TRUE(pairing::looks_like_code(code));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.is_open()) << i;
    auto a = w.begin_attempt();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->code, code);
  }
  EXPECT_FALSE(w.is_open());
  EXPECT_FALSE(w.begin_attempt());
}

// The end is exclusive: at 599.999 s the window is open, and 1 ms later, at exactly 600 s, it is
// closed.
TEST_F(Window, ExpiresAtSixHundredWholeSeconds) {
  w.mint(true);
  auto early = w.begin_attempt();
  clock->advance(seconds(599) + std::chrono::milliseconds(999));
  EXPECT_TRUE(w.is_open());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(w.is_open());
  EXPECT_FALSE(w.begin_attempt());  // drops the expired code
  EXPECT_FALSE(w.consume(*early));
}

// Unlike in the test above, no begin_attempt comes after expiry to drop the code, so the ticket
// still works at 605 s.
TEST_F(Window, AJoinThatBeganInTimeMayFinishLate) {
  w.mint(true);
  auto a = w.begin_attempt();
  clock->advance(seconds(605));
  EXPECT_EQ(w.consume(*a), std::optional<bool>(true));
}

// The result has to be compared with a full optional: a grant of false is a present value, while
// the second consume returns no value at all.
TEST_F(Window, ConsumeGivesTheGrantOnceAndCloses) {
  for (bool grant : {true, false}) {
    w.mint(grant);
    auto a = w.begin_attempt();
    EXPECT_EQ(w.consume(*a), std::optional<bool>(grant));
    EXPECT_FALSE(w.is_open());
    EXPECT_FALSE(w.consume(*a));
  }
}

TEST_F(Window, SpentWindowStillLetsABegunJoinFinish) {
  w.mint(true);
  auto first = w.begin_attempt();
  w.begin_attempt();
  w.begin_attempt();
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.consume(*first), std::optional<bool>(true));
}

TEST_F(Window, RevokeDuringAJoinLeavesNothingToConsume) {
  w.mint(true);
  auto a = w.begin_attempt();
  w.revoke();
  EXPECT_FALSE(w.is_open());
  EXPECT_FALSE(w.consume(*a));
  w.revoke();  // closed already: nothing happens
}

TEST_F(Window, AJoinFinishingAfterANewerMintCannotTakeItsGrant) {
  w.mint(false);
  auto old_join = w.begin_attempt();
  w.begin_attempt();
  std::string second = w.mint(true);
  // The new code starts with a full set of attempts.
  EXPECT_TRUE(w.is_open());
  EXPECT_FALSE(w.consume(*old_join));
  // The newer invitation is still there for its own joiner, with its own grant.
  EXPECT_TRUE(w.is_open());
  auto new_join = w.begin_attempt();
  ASSERT_TRUE(new_join);
  EXPECT_EQ(new_join->code, second);
  EXPECT_EQ(w.consume(*new_join), std::optional<bool>(true));
}

// Checking and counting an attempt must be one step under concurrency; otherwise two of the eight
// threads could both take the last one and `begun` would pass 3.
TEST_F(Window, ConcurrentJoinsBeginAtMostThreeTimes) {
  w.mint(false);
  std::atomic<int> begun{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { begun += w.begin_attempt() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(begun.load(), 3);
}

}  // namespace
