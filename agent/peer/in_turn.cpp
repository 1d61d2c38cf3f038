#include "agent/peer/in_turn.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/runtime/expire.hpp"

namespace peer {

namespace {

// The places and the lanes that take them in turn, on the race's strand.
struct Turns {
  Turns(const runtime::Executor& ex, std::function<std::size_t()> count, runtime::Signal* more, std::size_t width,
        TryAt try_at)
      : count(std::move(count)), try_at(std::move(try_at)), more(more), width(width), freed(ex), never(ex) {
    for (auto& b : began) b = std::make_unique<runtime::Signal>(ex);
  }
  std::function<std::size_t()> count;
  TryAt try_at;
  runtime::Signal* more;  // none: no place comes later
  std::size_t width;      // lanes that take places
  std::size_t next = 0;
  std::size_t trying = 0;  // tries under way
  bool stopped = false;    // a try said to take no more
  std::optional<std::size_t> done;
  bool over = false;
  runtime::Signal freed;  // a try ended without ending the race: a waiting lane need not wait its turn
  std::array<std::unique_ptr<runtime::Signal>, kMostLanes> began;  // each lane's first try began
  runtime::Signal never;
};

bool left(Turns& t) { return !t.stopped && t.next < t.count(); }

// Takes the next place until a try ends the race (true) or none is left and no try is under
// way (false). Lane `k` begins `after` the lane before it began, or once a try ended.
runtime::Task<bool> take_turns(runtime::Clock& clock, std::chrono::milliseconds after, Turns& t, std::size_t k) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (k >= t.width) {
    co_await t.never.wait();
    co_return false;
  }
  if (k > 0) {
    co_await t.began[k - 1]->wait();
    auto turn = runtime::expire_after(clock, after);
    auto freed = t.freed.wait();
    co_await (std::move(turn) || std::move(freed));
  }
  bool first = true;
  for (;;) {
    while (left(t)) {
      const std::size_t i = t.next++;
      if (first && k + 1 < t.width) t.began[k]->notify();
      first = false;
      // Places that came while several lanes waited are taken by as many.
      if (t.more && left(t)) t.more->notify();
      ++t.trying;
      auto trying = t.try_at(i, t.over);
      const Turn turn = co_await std::move(trying);
      --t.trying;
      if (t.over) co_return false;  // another lane ended the race meanwhile
      if (turn == Turn::Done) {
        t.done = i;
        t.over = true;
        co_return true;
      }
      t.freed.notify();
      if (turn == Turn::Stop) t.stopped = true;
    }
    if (t.trying == 0) co_return false;
    // A place may still come while another lane tries.
    auto waiting = (t.more && !t.stopped) ? t.more->wait() : t.never.wait();
    co_await std::move(waiting);
  }
}

runtime::Task<std::optional<std::size_t>> race(runtime::Clock& clock, std::function<std::size_t()> count,
                                               runtime::Signal* more, std::size_t width,
                                               std::chrono::milliseconds after, TryAt try_at) {
  using namespace boost::asio::experimental::awaitable_operators;
  Turns t(co_await boost::asio::this_coro::executor, std::move(count), more,
          std::clamp<std::size_t>(width, 1, kMostLanes), std::move(try_at));
  auto one = take_turns(clock, after, t, 0);
  auto two = take_turns(clock, after, t, 1);
  auto three = take_turns(clock, after, t, 2);
  auto four = take_turns(clock, after, t, 3);
  co_await (std::move(one) || std::move(two) || std::move(three) || std::move(four));
  co_return t.done;
}

}  // namespace

runtime::Task<std::optional<std::size_t>> in_turn(runtime::Clock& clock, std::size_t count,
                                                  std::chrono::milliseconds after, TryAt try_at) {
  auto racing = race(clock, [count] { return count; }, nullptr, 2, after, std::move(try_at));
  auto won = co_await std::move(racing);
  co_return won;
}

runtime::Task<std::optional<std::size_t>> in_turn(runtime::Clock& clock, Growing places,
                                                  std::chrono::milliseconds after, TryAt try_at) {
  auto racing = race(clock, std::move(places.count), &places.more, places.lanes, after, std::move(try_at));
  auto won = co_await std::move(racing);
  co_return won;
}

}  // namespace peer
