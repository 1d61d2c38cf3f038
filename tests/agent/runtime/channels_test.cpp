// The runtime's channels: broadcast with lagging receivers, the watched value, the one-shot.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/runtime/broadcast.hpp"
#include "agent/runtime/oneshot.hpp"
#include "agent/runtime/runtime.hpp"
#include "agent/runtime/signal.hpp"
#include "agent/runtime/spawn.hpp"
#include "agent/runtime/watch.hpp"

using runtime::Broadcast;
using runtime::OneShot;
using runtime::Received;
using runtime::Runtime;
using runtime::Task;
using runtime::Watch;

namespace {

TEST(Broadcast, ASlowReceiverSkipsWhatFellOutOfTheRingAndIsToldHowMuch) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t skipped;  // before the first message it still gets
    int first;
  };
  // The number skipped is what was sent minus the capacity, never below 0. With room for 4 and 10
  // sent, 0 to 5 are gone: the first receive gives 6 with `skipped` 6, then 7, 8 and 9 follow with
  // 0. Sending exactly 4 loses nothing.
  for (const Case& c : {Case{4, 3, 0, 0}, Case{4, 4, 0, 0}, Case{4, 5, 1, 1}, Case{4, 10, 6, 6}, Case{256, 300, 44, 44}}) {
    SCOPED_TRACE(c.sent);
    auto tx = Broadcast<int>::make(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
    auto first = rx.try_recv();
    ASSERT_TRUE(first && first->value);
    EXPECT_EQ(*first->value, c.first);
    EXPECT_EQ(first->skipped, c.skipped);
    for (int i = c.first + 1; i < c.sent; ++i) {
      auto next = rx.try_recv();
      ASSERT_TRUE(next && next->value);
      EXPECT_EQ(*next->value, i);
      EXPECT_EQ(next->skipped, 0u);
    }
    EXPECT_FALSE(rx.try_recv());
  }
}

TEST(Broadcast, ReceiversSeeOnlyWhatWasSentAfterTheySubscribedAndASendWithNoneIsRefused) {
  auto tx = Broadcast<std::string>::make(8);
  // The refused message is not kept either: `early`, subscribed next, starts with "a".
  EXPECT_FALSE(tx.send("nobody listens"));
  auto early = tx.subscribe();
  EXPECT_TRUE(tx.send("a"));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(*early.try_recv()->value, "a");
  EXPECT_EQ(*early.try_recv()->value, "b");
  EXPECT_EQ(*late.try_recv()->value, "b");
  EXPECT_FALSE(late.try_recv());
  {
    auto gone = tx.subscribe();
    // The count follows the receivers' lifetimes, so leaving this scope lowers it without any
    // explicit call.
    EXPECT_EQ(tx.receivers(), 3u);
  }
  EXPECT_EQ(tx.receivers(), 2u);
}

TEST(Broadcast, AWaitingReceiverWakesForASendFromAnotherThreadAndEndsWhenSendersAreGone) {
  Runtime rt(2);
  // Optional, so that the sending thread can destroy the only sender while the receiver lives on.
  auto tx = std::make_optional(Broadcast<int>::make(4));
  auto rx = tx->subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx->send(7);
    tx->send(8);
    // May run before the receiver has taken 7 or 8; both must still be delivered before `recv`
    // reports the end with an empty value.
    tx.reset();
  });
  // The coroutine reaches its captures through the closure, a temporary that lives until this full
  // statement ends, by which time `block_on` has returned.
  auto got = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      Received<int> r = co_await rx.recv();
      if (!r.value) co_return seen;
      seen.push_back(*r.value);
    }
  }());
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

TEST(Broadcast, AProducerWaitingForAListenerWakesOnTheFirstSubscribeAndAgainOnlyAfterAllLeft) {
  Runtime rt(2);
  auto tx = Broadcast<int>::make(4);
  std::atomic<int> woke{0};
  std::promise<void> done;
  // A named closure, since the spawned coroutine uses its captures after `spawn` returns; it has
  // to stay alive until the coroutine is done.
  auto waiter = [&]() -> Task<> {
    co_await tx.subscribed();
    woke = 1;
    co_await tx.subscribed();  // still subscribed: at once
    woke = 2;
    done.set_value();
  };
  runtime::spawn(rt.executor(), "waiter", waiter());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(woke, 0);
  auto rx = tx.subscribe();
  // Bounded, so a lost wake fails the test instead of hanging it.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(woke, 2);

  // Once the last receiver is gone the producer sleeps again, whatever wakes it had before.
  { auto dropped = std::move(rx); }
  // A wake left over from the earlier subscription would set this flag although nobody is
  // listening.
  std::atomic<bool> again{false};
  auto sleeper = [&]() -> Task<> {
    co_await tx.subscribed();
    again = true;
  };
  runtime::spawn(rt.executor(), "sleeper", sleeper());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(again);
  auto back = tx.subscribe();
  // Polls for at least 10 s in all before giving up.
  for (int i = 0; i < 10000 && !again; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(again);
  rt.shutdown();
}

TEST(Watch, AReceiverWaitsForANewerVersionAndSeesOnlyTheLatestValue) {
  Runtime rt(2);
  auto tx = std::make_optional(Watch<int>::make(0));
  auto rx = tx->subscribe();
  // Two sends before the first wait count as one change: `changed` returns true once and `get`
  // gives 2, so 1 is never seen.
  tx->send(1);
  tx->send(2);
  auto result = rt.block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> seen;
    EXPECT_TRUE(co_await rx.changed());
    seen.push_back(rx.get());
    std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      tx->send(3);
      tx.reset();
    }).detach();
    // The sender may already be gone when this resumes; the unseen 3 still has to be reported as a
    // change before the next call returns false.
    EXPECT_TRUE(co_await rx.changed());
    seen.push_back(rx.get());
    EXPECT_FALSE(co_await rx.changed());
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<int>{2, 3}));
}

TEST(OneShot, GivesTheValueOnceOrNothingWhenTheSenderWentAwayEmptyHanded) {
  Runtime rt(1);
  {
    auto [tx, rx] = OneShot<std::string>::make();
    tx.send("first");
    // Has no effect, as the first value is already in place.
    tx.send("second");
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::string>("first"));
  }
  {
    auto [tx, rx] = OneShot<std::string>::make();
    // The sender moves into the thread and is destroyed with it, so after `join` the receiver must
    // notice an absence that came before its wait.
    std::thread([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }).join();
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
}

// Notifies its signal when dropped, as the frame of a task being torn down may, and counts it.
struct NotifyOnDrop {
  std::shared_ptr<runtime::Signal> signal;
  std::shared_ptr<int> drops;
  NotifyOnDrop(std::shared_ptr<runtime::Signal> s, std::shared_ptr<int> d) : signal(std::move(s)), drops(std::move(d)) {}
  NotifyOnDrop(NotifyOnDrop&&) = default;
  ~NotifyOnDrop() {
    // Moving the object empties its `signal`, so the husks left on the way into the coroutine
    // frame neither notify nor count.
    if (!signal) return;
    signal->notify();
    ++*drops;
  }
};

// The parameter is never used in the body; it lives in the coroutine's frame and is destroyed
// along with it.
Task<> wait_then_drop(std::shared_ptr<runtime::Signal> on, [[maybe_unused]] NotifyOnDrop dropped) {
  co_await on->wait();
}

TEST(Signal, ANotifyFromATaskTornDownWithItsContextWakesNobody) {
  auto io = std::make_unique<boost::asio::io_context>();
  auto a = std::make_shared<runtime::Signal>(io->get_executor());
  auto b = std::make_shared<runtime::Signal>(io->get_executor());
  auto drops = std::make_shared<int>(0);
  // Each task waits on one signal and notifies the other as its frame is destroyed.
  boost::asio::co_spawn(*io, wait_then_drop(a, NotifyOnDrop(b, drops)), boost::asio::detached);
  boost::asio::co_spawn(*io, wait_then_drop(b, NotifyOnDrop(a, drops)), boost::asio::detached);
  // Runs both tasks up to their waits and returns without blocking, so neither frame has been
  // destroyed yet.
  io->poll();
  EXPECT_EQ(*drops, 0);
  // A signal must not outlive its context: the frames hold the last references.
  a.reset();
  b.reset();
  // Tearing the context down abandons both waits, then frees both frames: each notify lands
  // on a channel whose waiter is gone, which must not be reached for.
  io.reset();
  // One for each frame: both destructors ran, each with its signal still set.
  EXPECT_EQ(*drops, 2);
}

}  // namespace
