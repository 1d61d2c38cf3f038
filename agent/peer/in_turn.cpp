#include "agent/peer/in_turn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/runtime/expire.hpp"
#include "agent/runtime/signal.hpp"

namespace peer {

namespace {

// The places and the two lanes that take them in turn, on the race's strand.
struct Turns {
  Turns(runtime::Executor ex, std::size_t count, TryAt try_at)
      : count(count), try_at(std::move(try_at)), freed(ex), never(std::move(ex)) {}
  std::size_t count;
  TryAt try_at;
  std::size_t next = 0;
  std::size_t lanes = 2;  // still taking places
  std::optional<std::size_t> done;
  bool over = false;
  runtime::Signal freed;  // the first lane ended a try: the second need not wait its turn
  runtime::Signal never;
};

// Takes the next place until a try ends the race (true) or none is left; the lane left last
// says so (false), the other waits to be cancelled by the race.
runtime::Task<bool> take_turns(runtime::Clock& clock, std::chrono::milliseconds after, Turns& t, bool second) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (second) {
    auto turn = runtime::expire_after(clock, after);
    auto freed = t.freed.wait();
    co_await (std::move(turn) || std::move(freed));
  }
  while (t.next < t.count) {
    const std::size_t i = t.next++;
    auto trying = t.try_at(i, t.over);
    const Turn turn = co_await std::move(trying);
    if (t.over) break;
    if (turn == Turn::Done) {
      t.done = i;
      t.over = true;
      co_return true;
    }
    if (!second) t.freed.notify();
    if (turn == Turn::Stop) t.next = t.count;
  }
  if (--t.lanes == 0) co_return false;
  co_await t.never.wait();
  co_return false;
}

}  // namespace

runtime::Task<std::optional<std::size_t>> in_turn(runtime::Clock& clock, std::size_t count,
                                                  std::chrono::milliseconds after, TryAt try_at) {
  using namespace boost::asio::experimental::awaitable_operators;
  Turns t(co_await boost::asio::this_coro::executor, count, std::move(try_at));
  auto one = take_turns(clock, after, t, false);
  auto two = take_turns(clock, after, t, true);
  co_await (std::move(one) || std::move(two));
  co_return t.done;
}

}  // namespace peer
