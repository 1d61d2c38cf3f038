#pragma once
// A wake-up a task can sleep on and any thread can give: it is remembered when nobody is
// waiting yet, several wake-ups before one wait count as one, and a pending wait is
// cancellable (so it can lose a race against a timer). Channels and the fake clock are
// built on it: the waiter always re-checks its own state after waking.

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "agent/runtime/asio.hpp"

namespace runtime {

class Signal {
 public:
  explicit Signal(Executor ex) : ch_(std::move(ex), 1) {}
  // From any thread; never blocks.
  void notify() { ch_.try_send(boost::system::error_code{}); }
  // Completes after a notify that came before or during the wait.
  Task<> wait() { co_await ch_.async_receive(use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace runtime
